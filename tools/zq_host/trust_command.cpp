#include "trust_command.h"

#include "trust/trust_file.h"

CLI::App* addTrust(CLI::App& oParent, tagTrustArgs& stArgs) {
  CLI::App* pTrust = oParent.add_subcommand(
      "trust",
      "Show an HTTPS camera's certificate and the pin of its key, and after asking append the "
      "pin's line to the module's trust file, or replace the camera's old pin there (" + std::string(TRUST_FILE_DEFAULT) + ", or $" +
          TRUST_FILE_VARIABLE + "), so that the module trusts that key for that camera alone");
  pTrust->add_option("URL", stArgs.strUrl, "https:// URL of the camera (never printed with a "
                                           "password); no request is sent")
      ->required();
  pTrust->add_flag("--yes,-y", stArgs.bYes, "Append without asking (for scripts)");
  pTrust->footer(
      "Exit codes: 0 the line was added, replaced or was there already, 1 not written "
      "(declined, no certificate, a trust file that the module refuses or that cannot be "
      "written), 2 bad usage.");
  return pTrust;
}
