// The coverage hooks of the parsers library, for programs that do not fuzz: they do
// nothing. Weak, so a fuzz target's own hooks (coverage_shim.cpp) take their place.
extern "C" {
__attribute__((weak)) void __sanitizer_cov_trace_pc() { }
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) { }
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) { }
}
