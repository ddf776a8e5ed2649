// Loads and stores of integers at any byte address: records that come from
// another boot phase or another driver, and caller buffers of any alignment.
// Each is one copy of the value's bytes, which the compiler turns into a
// single move; no alignment is assumed and no type is punned.
#pragma once

#include <stdint.h>

template <class T>
inline T LoadUnaligned(const void* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void StoreUnaligned(void* p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}
