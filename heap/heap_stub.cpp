// Placeholder until the heap buffer list lands.
#include "heap/heap.h"
extern "C" EFI_STATUS HeapListConstructor(void) { return EFI_SUCCESS; }
extern "C" void HeapListDestructor(void) {}
