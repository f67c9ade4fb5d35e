// The preview's text decoding over any bytes: byte-order marks, UTF-8, the code pages, the
// text tests, and the packet built from them (with its serialized form read back).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "preview/preview_packet.h"
#include "preview/text_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor::preview;
  const Bytes bytes(data, size);
  for (uint32_t code_page : {936u, 950u, 1252u}) {
    const std::u16string text = DecodePlainText(bytes, code_page);
    if (text.size() > size + 1) __builtin_trap();
  }
  (void)IsValidUtf8(bytes);
  (void)PassesTextTest(bytes);
  (void)ShortUtf16Text(bytes);
  const uint32_t type = size > 0 ? data[0] : 0;
  const PreviewPacket packet =
      BuildPreviewPacket(type, std::vector<uint8_t>(data, data + size), true, 936);
  const auto back = PreviewPacket::Parse(packet.Serialize());
  if (!back || back->text != packet.text || back->data != packet.data) __builtin_trap();
  (void)PreviewPacket::Parse(bytes);
  return 0;
}
