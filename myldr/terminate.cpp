// What the native stages print when an exception leaves them unhandled, in
// place of the C++ runtime's own handler, which carries a demangler of
// some 47 KB into every native stage to name the exception's type. This one
// names the type as the compiler encodes it and aborts, as the runtime's
// does.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static bool terminating;
    if (!terminating) {
        terminating = true;
        if (const std::type_info *type = abi::__cxa_current_exception_type())
            std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n", type->name());
        else
            std::fputs("terminate called without an active exception\n", stderr);
    }
    std::abort();
}

}  // namespace __gnu_cxx
