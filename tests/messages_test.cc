// The catalogue holds the exact code page 850 bytes of each message.
#include <gtest/gtest.h>

#include "app/messages.h"
#include "harness.h"

namespace tilmor {
namespace {

TEST(Messages, EveryTextIsTheCatalogueBytes) {
  const std::pair<MessageId, std::string> expected[] = {
      {MSG_USAGE, "Utilisation:\n tilmor nomfichier\nPermet d'éditer et modifier l'entête d'un fichier de cartographie KESTRAVIN.\n"},
      {MSG_NOT_FOUND, "Fichier \"%s\" non trouvé.\n"},
      {MSG_NOT_FOUND_OR_PROTECTED, "Fichier \"%s\" non trouvé ou protégé en écriture.\n"},
      {MSG_NO_MEMORY, "Mémoire insuffisante.\n"},
      {MSG_READ_ERROR, "Erreur de lecture du fichier.\n"},
      {MSG_NO_INDEX_OFFSET, "Information d'offset d'index introuvable.\nFichier défectueux ou non KESTRAVIN.\n"},
      {MSG_BAD_INDEX_OFFSET, "Offset d'index incohérent.\nFichier défectueux ou non KESTRAVIN.\n"},
      {MSG_CONFIRM, "Désirez vous confirmer vos modifications / sauvegarde dans fichier \".TE?\" ?.\n"},
      {MSG_YES_NO, "O/N\n"},
      {MSG_BAD_SIZE, "Réécriture impossible, fichier de taille incohérente.\n"},
      {MSG_MODIFIED, "Fichier \"%s\" correctement modifié.\n"},
      {MSG_WRITE_FAILED, "Problème d'accès fichier lors de la modification.\n"},
  };
  static_assert(std::size(expected) == MESSAGE_COUNT);
  for (const auto& [id, text] : expected) {
    EXPECT_EQ(message_text(id), testing::cp850(text)) << text;
  }
}

}  // namespace
}  // namespace tilmor
