// Build-time setting of the fabric MMIO table: which dies may take MMIO
// below 4 GB. The production image keeps this value; test-only targets build
// the code under test again with another given as a -D definition.
#pragma once

#include <stdint.h>

#ifndef HSTI_PCD_ALLOCATE_MMIO_BELOW_4G_ON_SOCKET_N
#define HSTI_PCD_ALLOCATE_MMIO_BELOW_4G_ON_SOCKET_N 0xFFFULL
#endif

// Bit (socket x dies per socket + die) lets that die take a region below
// 4 GB; socket 0 die 0 always does.
inline constexpr uint64_t PcdQelAllocateMmioBelow4GOnSocketN = HSTI_PCD_ALLOCATE_MMIO_BELOW_4G_ON_SOCKET_N;
