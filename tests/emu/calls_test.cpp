// The emulated firmware's record of boot-service and protocol calls: each
// call with its key arguments, status and result, in call order (a call
// dispatched from inside another after it), placed in the machine's access
// record, and bounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/firmware.h"
#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "hw/processor.h"

namespace {

using emu::Service;
using emu::ServiceCall;

constexpr EFI_GUID kGuidA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};

uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t Fn(EFI_EVENT_NOTIFY fn) { return reinterpret_cast<uintptr_t>(fn); }

class Calls : public ::testing::Test {
 protected:
  PCD_PROTOCOL* Pcd() {
    return static_cast<PCD_PROTOCOL*>(fw_.Interface(fw_.HandlesWith(kPcdProtocolGuid)[0], kPcdProtocolGuid));
  }

  emu::Platform platform_;
  emu::Firmware& fw_ = platform_.firmware();
  EFI_BOOT_SERVICES* bs_ = fw_.BootServices();
  int a_ = 0;
};

// What a notify function does from inside the call that dispatched it.
struct Hook {
  EFI_BOOT_SERVICES* bs;
  PCD_PROTOCOL* pcd;
  bool clear;
};

void EFIAPI OnInstall(EFI_EVENT event, void* context) {
  Hook* h = static_cast<Hook*>(context);
  if (h->clear) {
    // Three calls: the third takes the index the outer call started with.
    emu::Firmware::Current()->ClearCalls();
    for (UINTN token : {7, 8, 9}) h->pcd->Get64(token);
    return;
  }
  void* found = nullptr;
  h->bs->LocateProtocol(&kGuidA, nullptr, &found);
  h->pcd->Get64(7);
}

TEST_F(Calls, RecordsEachCallWithArgumentsStatusAndResultInCallOrder) {
  fw_.SetPcd64(7, 0x1234);  // controls are not recorded
  Hook hook{bs_, Pcd(), false};
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  EFI_HANDLE handle = nullptr;
  void* block = nullptr;
  ASSERT_EQ(bs_->CreateEvent(0x200, 8, OnInstall, &hook, &event), standard::kSuccess);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &registration), standard::kSuccess);
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &a_), standard::kSuccess);
  ASSERT_EQ(hook.pcd->Set64(7, 0x99), standard::kSuccess);
  fw_.FailCall(Service::AllocatePool, 1);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &block), standard::kOutOfResources);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &block), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(block), standard::kSuccess);
  EXPECT_EQ(bs_->FreePool(block), standard::kInvalidParameter);
  ASSERT_EQ(bs_->CloseEvent(event), standard::kSuccess);

  const std::vector<ServiceCall> expected = {
      {Service::CreateEvent, {0x200, 8, Fn(OnInstall), Addr(&hook)}, {}, 0, Addr(event)},
      {Service::RegisterProtocolNotify, {Addr(event)}, {kGuidA}, 0, Addr(registration)},
      {Service::InstallProtocolInterface, {0, 0, Addr(&a_)}, {kGuidA}, 0, Addr(handle)},
      {Service::LocateProtocol, {0}, {kGuidA}, 0, Addr(&a_)},  // from the notify function
      {Service::PcdGet64, {7}, {}, 0, 0x1234},
      {Service::PcdSet64, {7, 0x99}, {}, 0, 0},
      {Service::AllocatePool, {4, 24}, {}, 0x8000000000000009ULL, 0},
      {Service::AllocatePool, {4, 24}, {}, 0, Addr(block)},
      {Service::FreePool, {Addr(block)}, {}, 0, 0},
      {Service::FreePool, {Addr(block)}, {}, 0x8000000000000002ULL, 0},
      {Service::CloseEvent, {Addr(event)}, {}, 0, 0},
  };
  EXPECT_EQ(fw_.Calls(), expected);
  EXPECT_EQ(fw_.Calls({Service::PcdGet64, Service::PcdSet64}),
            (std::vector<ServiceCall>{expected[4], expected[5]}));
  EXPECT_EQ(emu::DescribeCall(expected[6]), "AllocatePool(0x4, 0x18) = 0x8000000000000009");
  EXPECT_EQ(emu::DescribeCall(expected[1]).substr(0, 63),
            "RegisterProtocolNotify({11111111-1111-1111-0101-010101010101}, ");
}

TEST_F(Calls, MultipleInterfacesAndSearchesRecordEveryPair) {
  EFI_HANDLE handle = nullptr;
  int b = 0;
  constexpr EFI_GUID kGuidB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &a_, &kGuidB, &b, nullptr),
            standard::kSuccess);
  UINTN count = 0;
  EFI_HANDLE* found = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &count, &found), standard::kSuccess);
  void* iface = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &iface), standard::kSuccess);
  UINTN size = 24;
  uint8_t message[24] = {};
  fw_.InstallSmmCommunication(standard::kSuccess);
  auto* smm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(
      fw_.Interface(fw_.HandlesWith(kSmmCommunicationProtocolGuid)[0], kSmmCommunicationProtocolGuid));
  EXPECT_EQ(smm->Communicate(smm, message, &size), standard::kSuccess);

  EXPECT_EQ(fw_.Calls(), (std::vector<ServiceCall>{
                             {Service::InstallMultipleProtocolInterfaces,
                              {0, Addr(&a_), Addr(&b)},
                              {kGuidA, kGuidB},
                              0,
                              Addr(handle)},
                             {Service::LocateHandleBuffer, {2, 0}, {kGuidB}, 0, 1, Addr(found)},
                             {Service::HandleProtocol, {Addr(handle)}, {kGuidB}, 0, Addr(&b)},
                             {Service::SmmCommunicate, {Addr(message), 24}, {}, 0, 0},
                         }));
  // The handle array is the caller's to free; its allocation is the
  // firmware's own, not a call.
  EXPECT_EQ(fw_.CallCount(Service::AllocatePool), 1u);
  EXPECT_EQ(bs_->FreePool(found), standard::kSuccess);
}

// accessIndex places a call among the machine's accesses: the calls before
// and after two port writes are two entries apart, the writes between them.
TEST_F(Calls, CallsInterleaveWithTheMachineRecord) {
  PCD_PROTOCOL* pcd = Pcd();
  pcd->Get64(1);
  CpuIoWrite8(0x80, 0x11);
  CpuIoWrite8(0x80, 0x22);
  pcd->Get64(2);
  const std::vector<ServiceCall>& calls = fw_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].accessIndex, calls[0].accessIndex + 2);
  const Access* first = MachineLogAt(calls[0].accessIndex);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, AccessKind::PortWrite);
  EXPECT_EQ(first->value, 0x11u);
}

// A ClearCalls from inside a call leaves the record to the calls after it:
// the outer call's status does not land on another call's entry.
TEST_F(Calls, ClearedInsideACallKeepsLaterEntriesIntact) {
  fw_.SetPcd64(7, 5);
  Hook hook{bs_, Pcd(), true};
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->CreateEvent(0x200, 8, OnInstall, &hook, &event), standard::kSuccess);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &registration), standard::kSuccess);
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &a_), standard::kSuccess);
  EXPECT_EQ(fw_.Calls(), (std::vector<ServiceCall>{{Service::PcdGet64, {7}, {}, 0, 5},
                                                   {Service::PcdGet64, {8}, {}, 0, 0},
                                                   {Service::PcdGet64, {9}, {}, 0, 0}}));
}

// The observer sees each call as it starts, before the firmware acts on it:
// the pool is not allocated yet and the result is not known.
TEST_F(Calls, ObserverSeesEachCallBeforeTheFirmwareActs) {
  std::vector<ServiceCall> seen;
  std::vector<uint64_t> allocationsSeen;
  fw_.OnCall([&](const ServiceCall& call) {
    seen.push_back(call);
    allocationsSeen.push_back(fw_.AllocationCount());
  });
  void* block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &block), standard::kSuccess);
  ASSERT_EQ(bs_->FreePool(block), standard::kSuccess);
  fw_.OnCall(nullptr);
  void* other = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &other), standard::kSuccess);
  EXPECT_EQ(seen, (std::vector<ServiceCall>{{Service::AllocatePool, {4, 8}, {}, 0, 0},
                                            {Service::FreePool, {Addr(block)}, {}, 0, 0}}));
  EXPECT_EQ(allocationsSeen, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(fw_.Calls().size(), 3u);
}

TEST_F(Calls, RecordKeepsTheFirstCallsAndCountsTheRest) {
  constexpr size_t kCapacity = size_t{1} << 18;
  for (size_t i = 0; i < kCapacity + 5; i++) bs_->RaiseTPL(TPL_APPLICATION);
  EXPECT_EQ(fw_.Calls().size(), kCapacity);
  EXPECT_EQ(fw_.CallsDropped(), 5u);
  EXPECT_EQ(fw_.Calls().back(), (ServiceCall{Service::RaiseTPL, {4}, {}, 0, 4}));
  fw_.ClearCalls();
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(fw_.Calls(), (std::vector<ServiceCall>{{Service::RestoreTPL, {4}, {}, 0, 0}}));
  EXPECT_EQ(fw_.CallsDropped(), 0u);
}

}  // namespace
