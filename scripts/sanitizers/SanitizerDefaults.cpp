// Sanitizer options compiled into every program and test program of a sanitizer
// build, so that any way of running them (ctest, the sandbox, by hand) behaves alike.
// Suppressions name third-party libraries only.

extern "C" {

const char* __asan_default_options() { return "detect_leaks=1:strict_init_order=1"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

const char* __lsan_default_suppressions()
{
    return "leak:libmongoclient\n"
           "leak:libzmq\n";
}

const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

const char* __tsan_default_suppressions()
{
    // libzmq's lock-free pipes between its I/O thread and the socket's user.
    return "race:libzmq.so\n";
}

} // extern "C"
