// The contact sheet: index.html beside the pictures of a run, showing each
// picture with its figures, the failures with their reasons and the summary
// per port. One self-contained file that a browser shows offline: the
// pictures are referenced by their file names beside it, the style is in
// the page, and nothing else is loaded. All text in it is escaped.
#ifndef ZQ_TOOLS_ZQ_HOST_CONTACT_SHEET_H_
#define ZQ_TOOLS_ZQ_HOST_CONTACT_SHEET_H_

#include <string>

#include "run_ports.h"

// Writes strDir/index.html; false with a reason in strError if it cannot.
bool writeContactSheet(const std::string& strDir, const std::string& strTitle,
                       const tagRunTotals& stTotals, std::string& strError);

// strText with &, <, >, " and ' as character references.
std::string htmlEscape(const std::string& strText);

// A file name as a relative URL: every byte but A-Z a-z 0-9 - . _ ~
// percent-encoded, so that no name can read as a scheme, query or fragment.
std::string relativeUrlOf(const std::string& strFileName);

#endif  // ZQ_TOOLS_ZQ_HOST_CONTACT_SHEET_H_
