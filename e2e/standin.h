// What the platform stand-in (standin.efi) shares with the reader
// (hstidump.efi): the record of what it saw, behind a protocol of its own.
#pragma once

#include "base/uefi.h"

// GUIDs compared byte by byte (the stand-in and the reader compare their own
// way, not with the driver's helper).
inline bool StandinSameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(EFI_GUID); i++)
    if (x[i] != y[i]) return false;
  return true;
}

// The stand-in's observation protocol: a record, no operations.
inline constexpr EFI_GUID kStandinObservationGuid = {
    0x3F1C7A52, 0x9B04, 0x4E6D, {0xA1, 0x57, 0x2C, 0x88, 0x04, 0xD9, 0x6E, 0x31}};

inline constexpr uint32_t kStandinSignature = 0x4E445453;  // "STDN" in memory order
inline constexpr uint64_t kStandinCommBufferSize = 64;
inline constexpr uint64_t kStandinMessageCapacity = 64;

// The S3 save table the stand-in hands out when a record is published: the
// fields the driver reads, then the boundary marker and the close mark.
inline constexpr uint64_t kStandinS3TableSize = 64;
inline constexpr uint64_t kStandinS3BoundaryOffset = 48;
inline constexpr uint64_t kStandinS3CloseOffset = 52;

struct StandinObservations {
  uint32_t Signature;
  uint32_t Revision;
  uint64_t Set64Count;                       // Set64(296) calls that published a record
  uint64_t Get64Count;                       // Get64(296) calls
  uint64_t RecordAddress;                    // the record token 296 names, 0 once given back
  uint64_t TableAddress;                     // the S3 save table put into that record, or 0
  uint64_t CommBuffer;                       // token 297
  uint64_t CommunicateCount;                 // Communicate calls
  uint64_t MessageSize;                      // *CommSize of the last call
  uint8_t Message[kStandinMessageCapacity];  // its first bytes
  uint16_t CloseMark;                        // the table's close mark while Communicate ran
  uint8_t CloseMarkSeen;                     // 1 when the table was there to read
  uint8_t SmmWrapped;                        // 1: the firmware's SMM Communication protocol is wrapped
  uint32_t GivenBack;                        // Set64(296, 0) calls that gave a record back
};
static_assert(offsetof(StandinObservations, Set64Count) == 8);
static_assert(offsetof(StandinObservations, RecordAddress) == 24);
static_assert(offsetof(StandinObservations, MessageSize) == 56);
static_assert(offsetof(StandinObservations, Message) == 64);
static_assert(offsetof(StandinObservations, CloseMark) == 128);
static_assert(offsetof(StandinObservations, SmmWrapped) == 131);
static_assert(offsetof(StandinObservations, GivenBack) == 132);
static_assert(sizeof(StandinObservations) == 136);
