#include "app/dialogue.h"

#include "app/messages.h"
#include "support/host.h"

namespace tilmor {

bool confirm_edit(RunContext&) {
  host::run_command("EDIT TILMOR.TMP");
  while (true) {
    print_message(MSG_CONFIRM);
    print_message(MSG_YES_NO);
    switch (host::read_char()) {
      case 'O':
      case 'o':
        return true;
      case 'N':
      case 'n':
      case -1:  // asking again could never be answered
        return false;
      default:
        break;
    }
  }
}

}  // namespace tilmor
