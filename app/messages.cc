// SPDX-License-Identifier: MIT
#include "app/messages.h"

#include <string>

#include "support/host.h"

namespace tilmor {
namespace {

// Code page 850: 0x82 is é, 0x8A is è, 0x88 is ê. The escapes stand apart
// from the letters after them so that none is read as a longer hex number.
// clang-format off
// NOLINTBEGIN(bugprone-suspicious-missing-comma): those pieces are one text each
constexpr std::string_view kTexts[MESSAGE_COUNT] = {
    "Utilisation:\n tilmor nomfichier\nPermet d'\x82" "diter et modifier l'ent\x88" "te d'un fichier de cartographie KESTRAVIN.\n",
    "Fichier \"%s\" non trouv\x82.\n",
    "Fichier \"%s\" non trouv\x82 ou prot\x82g\x82 en \x82" "criture.\n",
    "M\x82moire insuffisante.\n",
    "Erreur de lecture du fichier.\n",
    "Information d'offset d'index introuvable.\nFichier d\x82" "fectueux ou non KESTRAVIN.\n",
    "Offset d'index incoh\x82rent.\nFichier d\x82" "fectueux ou non KESTRAVIN.\n",
    "D\x82sirez vous confirmer vos modifications / sauvegarde dans fichier \".TE?\" ?.\n",
    "O/N\n",
    "R\x82\x82" "criture impossible, fichier de taille incoh\x82rente.\n",
    "Fichier \"%s\" correctement modifi\x82.\n",
    "Probl\x8Ame d'acc\x8As fichier lors de la modification.\n",
};
// NOLINTEND(bugprone-suspicious-missing-comma)
// clang-format on

}  // namespace

std::string_view message_text(MessageId id) { return kTexts[id]; }

void print_message(MessageId id, const char* file_name) { host::print(kTexts[id], file_name); }

namespace {

// A control byte of a name, a line feed above all, would let the name spell
// a line of its own: it is written as an escape. Every other byte, UTF-8 and
// the backslashes of Windows paths included, goes out as it is.
void append_escaped(std::string& line, std::string_view text) {
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line.push_back(c);
    } else if (c == '\n') {
      line.append("\\n");
    } else if (c == '\t') {
      line.append("\\t");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      line.append("\\x").push_back(kHex[byte >> 4]);
      line.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

void report(std::string_view subject, std::string_view reason) {
  std::string line = "tilmor: ";
  if (!subject.empty()) {
    append_escaped(line, subject);
    line.append(": ");
  }
  append_escaped(line, reason);
  line.append("\n");
  host::print_error(line);
}

std::string grouped(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string user_text(std::uint32_t user) {
  std::string name = host::user_name(user);
  std::string id = "uid " + std::to_string(user);
  return name.empty() ? id : "user " + name + " (" + id + ")";
}

std::string owner_text(const host::Status& status) {
  if (!status.secured) return user_text(status.owner);
  std::string name = host::account_name(status.owner_sid);
  return name.empty() ? status.owner_sid : name;
}

}  // namespace tilmor
