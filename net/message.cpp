#include "net/message.h"

#include "net/t_object.h"

namespace nimbra::client {

std::string DebugParamText(const Message& msg) {
  std::string text = msg.textParam ? *msg.textParam : msg.param ? msg.param->toJson() : "null";
  if (text.size() <= kDebugTextBytes) return text;
  const size_t whole = text.size();
  size_t cut = kDebugTextBytes;
  // Not inside a UTF-8 sequence: back to the start of the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (" + std::to_string(whole) + " bytes)";
  return text;
}

}  // namespace nimbra::client
