// Linked into every program of an AddressSanitizer build: the runtime options
// it starts with. Options in ASAN_OPTIONS are read after these and win, so a
// test that sets its own (handle_segv=0, say) keeps these as well.
//
// intercept_tls_get_addr=0: the runtime of GCC 12 and 13 takes a thread-local
// block of a library loaded with dlopen that happens to start 16 bytes past a
// page boundary for the header of a glibc older than 2.25, and LeakSanitizer's
// tracer then reads wild addresses at exit and dies. Without the interception
// LeakSanitizer does not scan such blocks; nothing of ours keeps heap memory
// only there, so every leak is still reported.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
