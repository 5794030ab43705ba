// A module for the reload test, built twice with different frame sizes (KELTO_RELOAD_FRAME): the
// same code at the same offsets, so that loaded at the same address the two copies return to the
// same address through frames of different sizes. Written in assembly so that no compiler choice
// moves the call.
#define KELTO_STRINGIFY_(x) #x
#define KELTO_STRINGIFY(x) KELTO_STRINGIFY_(x)

// void kelto_reload_through(void (*callback)(void*), void* argument): calls callback(argument)
// from a frame of KELTO_RELOAD_FRAME bytes below the saved rbp.
asm(R"(
  .text
  .p2align 4
  .globl kelto_reload_through
  .type kelto_reload_through, @function
kelto_reload_through:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  sub $)" KELTO_STRINGIFY(KELTO_RELOAD_FRAME) R"(, %rsp
  .cfi_def_cfa_offset 16 + )" KELTO_STRINGIFY(KELTO_RELOAD_FRAME) R"(
  mov %rdi, %rax
  mov %rsi, %rdi
  call *%rax
  add $)" KELTO_STRINGIFY(KELTO_RELOAD_FRAME) R"(, %rsp
  .cfi_def_cfa_offset 16
  pop %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size kelto_reload_through, . - kelto_reload_through
)");
