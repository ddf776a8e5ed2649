// Object probe, compiled without the driver's restrictions: every construct
// here needs a piece of runtime the firmware lacks or start-up code it never
// runs. The checker must name each of them.
#include <stdint.h>

extern "C" uint64_t ProbeExternal(uint64_t);
extern "C" void ProbeFill(volatile uint8_t*, uint64_t);

struct ProbeCounter {
  ProbeCounter() : value(ProbeExternal(1)) {}
  ~ProbeCounter() { ProbeExternal(value); }
  uint64_t value;
};

ProbeCounter gProbeCounter;  // constructor in .CRT$XCU, destructor through atexit

extern "C" {

uint64_t ProbeLocalStatic() {
  static ProbeCounter counter;  // thread-safe static: _Init_thread_*
  return counter.value;
}

uint64_t ProbeBigFrame() {
  volatile uint8_t frame[8192];  // over a page: stack probe __chkstk
  ProbeFill(frame, sizeof(frame));
  return frame[100];
}

double ProbeFloat(double x) { return x * 1.5; }  // floating point: _fltused

struct ProbeBig {
  uint8_t bytes[512];
};
void ProbeCopy(ProbeBig* to, const ProbeBig* from) { *to = *from; }  // a memcpy call nobody defines

}  // extern "C"
