// The floating-point rounding mode's two C functions, defined in the executable
// so that libm is not among the libraries loaded at every start.
//
// The static C++ runtime's number conversions refer to fegetround and
// fesetround. The linker records the library that defines them before it drops
// the unused code, so the binary named libm although nothing in it calls libm,
// and its load cost a start some 0.8 ms. Defined here, the references are
// met before libm is reached and, linked as needed, libm is left out; code that
// calls into libm for anything else brings it back as usual. x86-64 only: on
// other machines libm's own definitions serve.
//
// The x87 control word and the SSE control register each hold the mode, in
// bits 10-11 and 13-14; FE_* are the control word's values. Both are set, and
// the control word is read back, as the C library does on this machine.
#include <cfenv>

#if defined(__x86_64__)

extern "C" int fegetround() noexcept {
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control & 0xc00;
}

extern "C" int fesetround(int mode) noexcept {
  if ((mode & ~0xc00) != 0) return 1;
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<unsigned short>((control & ~0xc00) | mode);
  __asm__ volatile("fldcw %0" : : "m"(control));
  unsigned int sse = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(sse));
  sse = (sse & ~0x6000u) | (static_cast<unsigned int>(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(sse));
  return 0;
}

#endif
