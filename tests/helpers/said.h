// SPDX-License-Identifier: MIT
// What tilmor says, as a UTF-8 reader sees it; testing::cp850() gives the
// bytes of the catalogue.
#ifndef TILMOR_TESTS_HELPERS_SAID_H
#define TILMOR_TESTS_HELPERS_SAID_H

#include <string>

namespace tilmor::said {

inline const std::string kUsage =
    "Utilisation:\n tilmor nomfichier\nPermet d'éditer et modifier l'entête d'un fichier de cartographie KESTRAVIN.\n";
inline const std::string kNotFound = "Fichier \"%s\" non trouvé.\n";
inline const std::string kNotFoundOrProtected = "Fichier \"%s\" non trouvé ou protégé en écriture.\n";
inline const std::string kNoMemory = "Mémoire insuffisante.\n";
inline const std::string kReadError = "Erreur de lecture du fichier.\n";
inline const std::string kNoIndex = "Information d'offset d'index introuvable.\nFichier défectueux ou non KESTRAVIN.\n";
inline const std::string kBadIndex = "Offset d'index incohérent.\nFichier défectueux ou non KESTRAVIN.\n";
inline const std::string kConfirm = "Désirez vous confirmer vos modifications / sauvegarde dans fichier \".TE?\" ?.\n";
inline const std::string kYesNo = "O/N\n";
inline const std::string kBadSize = "Réécriture impossible, fichier de taille incohérente.\n";
inline const std::string kModified = "Fichier \"%s\" correctement modifié.\n";
inline const std::string kWriteFailed = "Problème d'accès fichier lors de la modification.\n";

// Every message, in the order of the catalogue's identifiers.
inline const std::string kCatalogue[] = {
    kUsage,   kNotFound, kNotFoundOrProtected, kNoMemory, kReadError, kNoIndex, kBadIndex, kConfirm, kYesNo,
    kBadSize, kModified, kWriteFailed,
};

// The second line after an editor that failed, on standard error.
inline const std::string kEditStays =
    "tilmor: TILMOR.TMP: the edit stays here until the next run replaces it; to write it anyway, copy it aside, then "
    "run tilmor on the file again with copying it back as the editor (tilmor(1), EXAMPLES)\n";

// The question as it is asked each time.
inline const std::string kQuestion = kConfirm + kYesNo;

// A message with the file name in its "%s".
inline std::string naming(const std::string& text, const std::string& name) {
  std::string out = text;
  return out.replace(out.find("%s"), 2, name);
}

}  // namespace tilmor::said

#endif
