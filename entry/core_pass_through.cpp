// A bare tail jump: registers, stack arguments and the return address are
// left exactly as the caller set them, so every argument (however many, of
// whatever type, under either calling convention) and the result pass
// through unchanged.
#include "entry/core_pass_through.h"

#if defined(_WIN32)
#define BRISAN_HIDDEN_SYMBOL(name) ""
#define BRISAN_FUNCTION_TYPE(name) ".def " #name "; .scl 2; .type 32; .endef\n"
#else
#define BRISAN_HIDDEN_SYMBOL(name) ".hidden " #name "\n"
#define BRISAN_FUNCTION_TYPE(name) ".type " #name ", @function\n"
#endif

__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl CorePassThrough\n" BRISAN_HIDDEN_SYMBOL(CorePassThrough) BRISAN_FUNCTION_TYPE(CorePassThrough)
    "CorePassThrough:\n"
    "  jmp *(BrisanPrivateCoreCopy + 24)(%rip)\n");
