/*
 * Writes the outcome of a run as one HTML page beside the saved pictures. writeContactSheet builds
 * the page in memory, with a heading, a figure per saved picture, the failures and the summary per
 * port, and only then opens index.html. The helpers append to the same stream, so the order of the
 * calls is the order on the page. Labels, reasons and file names go through htmlEscape, and links
 * through relativeUrlOf first.
 */
#include "contact_sheet.h"

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "wording.h"

namespace {

// Formats a browser shows in an <img>.
bool browserShows(const tagPictureInfo& stInfo) {
  // The names are compared exactly, so they must be spelt as the picture's description spells
  // them. A format not listed here gets a plain link instead of an image.
  return stInfo.strFormat == "JPEG" || stInfo.strFormat == "PNG" || stInfo.strFormat == "GIF" ||
         stInfo.strFormat == "BMP" || stInfo.strFormat == "WebP";
}

std::string milliseconds(double dMs) {
  char acText[32];
  snprintf(acText, sizeof(acText), "%.1f ms", dMs);
  return acText;
}

// The class names here are the ones the functions below write into the page. The 96px of the small
// rule repeats SMALL_WIDTH, so the two change together.
const char* const STYLE =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}"
    ".sheet{display:flex;flex-wrap:wrap;gap:12px}"
    "figure{margin:0;padding:8px;background:#fff;border:1px solid #ccc;width:260px}"
    "figure img{display:block;max-width:100%;max-height:200px;margin:auto;"
    "image-rendering:auto;background:#eee}"
    "figure .nopreview{height:120px;display:flex;align-items:center;justify-content:center;"
    "background:#eee;color:#666}"
    // A picture narrower than 96 pixels is shown at 96 (its shape kept, its
    // pixels as squares) with an outline, so that a 1x1 one is seen at all.
    "figure img.small{min-width:96px;image-rendering:pixelated;outline:1px solid #999}"
    "figcaption{font-size:.8em;margin-top:6px;overflow-wrap:anywhere}"
    // "HTTP 200", "82 bytes": each figure stays on one line.
    "figcaption .item{white-space:nowrap}"
    "table{border-collapse:collapse;font-size:.9em}"
    "td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}"
    "td.n{text-align:right}.failed td{background:#fee}";

// Pictures narrower than this many pixels are shown this wide.
constexpr uint32_t SMALL_WIDTH = 96;

// One figure of a caption line, kept on one line.
std::string item(const std::string& strText) {
  // Escapes its text itself, so callers pass it plain; text escaped beforehand would show its
  // entities on the page.
  return "<span class=\"item\">" + htmlEscape(strText) + "</span>";
}

// Expects a result with a saved file, which writeContactSheet checks before calling. The data
// attributes repeat the main figures as bare numbers and names, apart from the worded caption.
void writePicture(std::ostream& oOut, const tagJobResult& stResult) {
  const tagPictureInfo& stInfo = stResult.stInfo;
  oOut << "<figure class=\"picture\" data-port=\"" << stResult.ulPort << "\" data-file=\""
       << htmlEscape(stResult.strFile) << "\" data-bytes=\"" << stResult.ullBytes
       << "\" data-packets=\"" << stResult.ulPackets << "\" data-format=\""
       << htmlEscape(stInfo.strFormat) << "\"";
  // The size attributes are left out when the size is unknown, rather than written with a value
  // that means nothing.
  if (stInfo.bHasSize) {
    oOut << " data-width=\"" << stInfo.uWidth << "\" data-height=\"" << stInfo.uHeight << "\"";
  }
  oOut << ">\n";
  // Percent-encoding comes first, then HTML escaping, because the link is a URL placed inside an
  // attribute: "a b.jpg" becomes "./a%20b.jpg".
  const std::string strHref = htmlEscape(relativeUrlOf(stResult.strFile));
  if (browserShows(stInfo)) {
    // A width of 95 gets the enlarged style, 96 does not. A picture of unknown width is never
    // treated as small.
    const bool bSmall = stInfo.bHasSize && stInfo.uWidth < SMALL_WIDTH;
    oOut << "<a href=\"" << strHref << "\"><img src=\"" << strHref << "\""
         << (bSmall ? " class=\"small\"" : "") << " alt=\"" << htmlEscape(stResult.strLabel)
         << "\"></a>\n";
  } else {
    // The file can still be opened through the link; its description stands where the image would
    // be.
    oOut << "<a href=\"" << strHref << "\" class=\"nopreview\">no preview: "
         << htmlEscape(describePicture(stInfo)) << "</a>\n";
  }
  oOut << "<figcaption><b>port " << stResult.ulPort << "</b> &middot; picture "
       << stResult.ulSeq << "<br><span class=\"label\">" << htmlEscape(stResult.strLabel)
       << "</span><br>" << item(counted(stResult.ullBytes, "byte")) << " &middot; "
       << item(counted(stResult.ulPackets, "packet")) << " &middot; "
       << item(milliseconds(stResult.dMs));
  // A negative status means there is none, and the figure is left out of the caption.
  if (stResult.lStatus >= 0) oOut << " &middot; " << item("HTTP " + std::to_string(stResult.lStatus));
  oOut << "<br><span class=\"format\">" << htmlEscape(describePicture(stInfo)) << "</span>";
  if (stResult.bHasReport) {
    oOut << "<br>" << connectionWord(stResult.stReport) << " connection";
    if (!stResult.stReport.strContentType.empty()) {
      oOut << " &middot; " << htmlEscape(stResult.stReport.strContentType);
    }
  }
  oOut << "<br><span class=\"file\">" << htmlEscape(stResult.strFile) << "</span>";
  oOut << "</figcaption>\n</figure>\n";
}

void writeFailures(std::ostream& oOut, const tagRunTotals& stTotals) {
  size_t uFailed = 0;
  for (const tagJobResult& stResult : stTotals.vecResults) {
    // Adds 1 for each failed result. A separate pass is needed since the heading states the count
    // before the rows are written.
    uFailed += stResult.enState == tagJobResult::State::kFailed;
  }
  // A run without failures gets neither heading nor table.
  if (uFailed == 0) return;
  oOut << "<h2>" << counted(uFailed, "failure") << "</h2>\n<table id=\"failures\">\n"
       << "<tr><th>port</th><th>URL or file</th><th>reason</th></tr>\n";
  for (const tagJobResult& stResult : stTotals.vecResults) {
    if (stResult.enState != tagJobResult::State::kFailed) continue;
    oOut << "<tr class=\"failed\"><td class=\"n\">" << stResult.ulPort << "</td><td>"
         << htmlEscape(stResult.strLabel) << "</td><td>" << htmlEscape(stResult.strReason)
         << "</td></tr>\n";
  }
  oOut << "</table>\n";
}

void writeSummary(std::ostream& oOut, const tagRunTotals& stTotals) {
  oOut << "<h2>Summary</h2>\n<table id=\"summary\">\n<tr><th>port</th><th>pictures</th>"
          "<th>packets</th><th>bytes</th><th>seconds</th><th>MiB/s</th><th>errors</th></tr>\n";
  for (const tagPortSummary& stRow : stTotals.vecSummary) {
    // The markup of the five cells takes 95 characters, which leaves 64 for the figures and one
    // for the terminator. snprintf cuts what doesn't fit, closing tags included, so another column
    // needs a larger buffer.
    char acFigures[160];
    snprintf(acFigures, sizeof(acFigures),
             "<td class=\"n\">%llu</td><td class=\"n\">%llu</td><td class=\"n\">%.3f</td>"
             "<td class=\"n\">%.1f</td><td class=\"n\">%llu</td>",
             static_cast<unsigned long long>(stRow.ullPackets),
             static_cast<unsigned long long>(stRow.ullBytes), stRow.dSeconds,
             stRow.mibPerSecond(), static_cast<unsigned long long>(stRow.ullErrors));
    // The second cell reads as pictures out of jobs, "3/4" when one of four gave none.
    oOut << "<tr data-port=\"" << htmlEscape(stRow.strPort) << "\"><td>"
         << htmlEscape(stRow.strPort) << "</td><td class=\"n\">" << stRow.ullPictures << "/"
         << stRow.ullJobs << "</td>" << acFigures << "</tr>\n";
  }
  oOut << "</table>\n";
}

}  // namespace

// Handles each input character once, so the ampersands it adds are not escaped again. Both kinds
// of quote are replaced, which lets the result stand inside a quoted attribute as well as in text.
std::string htmlEscape(const std::string& strText) {
  std::string strOut;
  strOut.reserve(strText.size());
  for (char c : strText) {
    switch (c) {
      case '&': strOut += "&amp;"; break;
      case '<': strOut += "&lt;"; break;
      case '>': strOut += "&gt;"; break;
      case '"': strOut += "&quot;"; break;
      case '\'': strOut += "&#39;"; break;
      default: strOut += c;
    }
  }
  return strOut;
}

std::string relativeUrlOf(const std::string& strFileName) {
  std::string strOut;
  // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127 can
  // be as plain char. It also keeps the escape at two digits.
  for (unsigned char c : strFileName) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      strOut += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminator. A slash is escaped too, as
      // %2F, so the function suits a bare file name and not a path.
      char acEscape[4];
      snprintf(acEscape, sizeof(acEscape), "%%%02X", c);
      strOut += acEscape;
    }
  }
  // "./" keeps a name with a colon in it from reading as a scheme.
  return "./" + strOut;
}

bool writeContactSheet(const std::string& strDir, const std::string& strTitle,
                       const tagRunTotals& stTotals, std::string& strError) {
  std::ostringstream oOut;
  const time_t tNow = time(nullptr);
  struct tm stNow;
  // gmtime_r fills the caller's own struct, unlike gmtime, whose result is shared by the whole
  // process. It gives UTC, which the format below states as fixed text.
  gmtime_r(&tNow, &stNow);
  char acWhen[40];
  strftime(acWhen, sizeof(acWhen), "%Y-%m-%d %H:%M:%S UTC", &stNow);
  // No script and no outside resource: the style is inline, the pictures
  // lie beside the page.
  oOut << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       << "<title>" << htmlEscape(strTitle) << "</title>\n<style>" << STYLE
       << "</style>\n</head>\n<body>\n<h1>" << htmlEscape(strTitle) << "</h1>\n<p>" << acWhen
       << " &middot; " << stTotals.ullPictures << " of " << counted(stTotals.ullJobs, "picture")
       << " &middot; " << counted(stTotals.ullErrors, "error");
  if (stTotals.bInterrupted) oOut << " &middot; interrupted";
  oOut << "</p>\n<div class=\"sheet\">\n";
  for (const tagJobResult& stResult : stTotals.vecResults) {
    // A picture that was not saved has nothing to link to. It gets no figure, though it still
    // counts in the line at the top.
    if (stResult.enState == tagJobResult::State::kPicture && !stResult.strFile.empty()) {
      writePicture(oOut, stResult);
    }
  }
  oOut << "</div>\n";
  writeFailures(oOut, stTotals);
  writeSummary(oOut, stTotals);
  oOut << "</body>\n</html>\n";

  const std::string strPath = strDir + "/index.html";
  // Truncation replaces the page of an earlier run in the same folder. The folder has to exist,
  // since opening a file does not create one.
  std::ofstream oFile(strPath, std::ios::binary | std::ios::trunc);
  oFile << oOut.str();
  // A file that could not be opened has already put the stream in its failed state, and the
  // insertion then does nothing, so this one test covers opening as well. strError is set only
  // here.
  if (!oFile) {
    strError = "cannot write " + strPath;
    return false;
  }
  return true;
}
