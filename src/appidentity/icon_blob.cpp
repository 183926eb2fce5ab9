// The icon is carried inside the program, pulled in by the assembler.
// It sits in a file of its own: the compile cache cannot keep a file
// that the assembler reads another file into.
asm(R"(
  .section .rodata
  .balign 16
  .global deck_appidentity_icon_begin
deck_appidentity_icon_begin:
  .incbin ")" DECK_APPIDENTITY_ICON R"("
  .global deck_appidentity_icon_end
deck_appidentity_icon_end:
  .byte 0
  .previous
)");
