// The keyword table is carried inside the program, pulled in by the assembler
// so that the file stays the one place the words are edited.
// It sits in a file of its own: the compile cache cannot keep a file
// that the assembler reads another file into.
asm(R"(
  .section .rodata
  .balign 16
  .global deck_relay_routing_data_begin
deck_relay_routing_data_begin:
  .incbin ")" DECK_RELAY_ROUTING_DATA R"("
  .global deck_relay_routing_data_end
deck_relay_routing_data_end:
  .byte 0
  .previous
)");
