// ThreadSanitizer cannot see the synchronisation inside the system's
// cpp-httplib, which is not built with it: the library's function-local
// static regular expressions are read by its worker threads through an
// inline guard check, reported as a race on the first concurrent requests.
// Only frames inside that library are suppressed; the client's own code is
// checked in full.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
