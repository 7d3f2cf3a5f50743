/*
 * Turns the module's fetch report line back into a tagFetchReport. parseFetchReport finds the key
 * and moves a CReportReader over the text behind it in one && chain of fixed words and values, so
 * the first mismatch ends the reading. The caller's struct is assigned only once the whole line
 * was read and checked; a failed parse leaves it as it was.
 */
#include "fetch_report.h"

#include <stdlib.h>

namespace {

// Reads the text of the line one expected piece at a time; any piece that
// is not where the format puts it makes the whole line unreadable.
class CReportReader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  CReportReader(const std::string& strText, size_t uAt) : m_strText(strText), m_uAt(uAt) {}

  bool literal(const char* pcWord) {
    const std::string strWord(pcWord);
    // m_uAt stays within the text, as compare() requires, because it only moves over characters
    // that were found there.
    if (m_strText.compare(m_uAt, strWord.size(), strWord) != 0) return fault();
    m_uAt += strWord.size();
    return m_bGood;
  }

  bool number(double& dOut) {
    if (!m_bGood) return false;
    const char* pcStart = m_strText.c_str() + m_uAt;
    char* pcEnd = nullptr;
    // strtod stops at the first character that is not part of the number: in "12.5 ms" it leaves
    // the position at " ms", where the next literal starts.
    dOut = strtod(pcStart, &pcEnd);
    if (pcEnd == pcStart) return fault();
    m_uAt += static_cast<size_t>(pcEnd - pcStart);
    return true;
  }

  // Goes through a double, so a fraction would be cut off.
  bool integer(long& lOut) {
    double dValue = 0;
    if (!number(dValue)) return false;
    lOut = static_cast<long>(dValue);
    return true;
  }

  // A word up to the next ';'.
  bool word(std::string& strOut) {
    if (!m_bGood) return false;
    const size_t uEnd = m_strText.find(';', m_uAt);
    // An empty word is a fault. The position stays on the ';' because the literal that follows
    // begins with it.
    if (uEnd == std::string::npos || uEnd == m_uAt) return fault();
    strOut = m_strText.substr(m_uAt, uEnd - m_uAt);
    m_uAt = uEnd;
    return true;
  }

  // Unlike word(), accepts an empty value (""). A \x22 inside the value is kept as written, not
  // turned back into a quote.
  bool quoted(std::string& strOut) {
    if (!literal("\"")) return false;
    const size_t uEnd = m_strText.find('"', m_uAt);
    if (uEnd == std::string::npos) return fault();
    strOut = m_strText.substr(m_uAt, uEnd - m_uAt);
    m_uAt = uEnd + 1;
    return true;
  }

 private:
  bool fault() {
    m_bGood = false;
    return false;
  }

  const std::string& m_strText;
  size_t m_uAt;
  bool m_bGood = true;
};

}  // namespace

bool parseFetchReport(const std::string& strText, tagFetchReport& stReport) {
  static const std::string s_strKey = " fetch report: ";
  const size_t uAt = strText.find(s_strKey);
  if (uAt == std::string::npos) return false;
  CReportReader oRead(strText, uAt + s_strKey.size());
  tagFetchReport stNew;
  std::string strConnection;
  long lBytes = 0;
  const bool bRead =
      oRead.literal("lookup ") && oRead.number(stNew.dLookupMs) && oRead.literal(" ms, connect ") &&
      oRead.number(stNew.dConnectMs) && oRead.literal(" ms, tls ") && oRead.number(stNew.dTlsMs) &&
      oRead.literal(" ms, first byte ") && oRead.number(stNew.dFirstByteMs) &&
      oRead.literal(" ms, total ") && oRead.number(stNew.dTotalMs) &&
      oRead.literal(" ms; connection ") && oRead.word(strConnection) && oRead.literal("; HTTP ") &&
      oRead.word(stNew.strHttpVersion) && oRead.literal("; status ") &&
      oRead.integer(stNew.lStatus) && oRead.literal("; bytes ") && oRead.integer(lBytes) &&
      oRead.literal("; auth offered ") && oRead.quoted(stNew.strAuthOffered) &&
      oRead.literal(", used ") && oRead.quoted(stNew.strAuthUsed) &&
      oRead.literal("; content-type ") && oRead.quoted(stNew.strContentType) &&
      oRead.literal("; tls ") && oRead.quoted(stNew.strTlsVersion) &&
      oRead.literal("; subject ") && oRead.quoted(stNew.strSubject) &&
      oRead.literal("; issuer ") && oRead.quoted(stNew.strIssuer) &&
      oRead.literal("; expires ") && oRead.quoted(stNew.strExpires);
  if (!bRead || (strConnection != "new" && strConnection != "kept" && strConnection != "none") ||
      lBytes < 0) {
    return false;
  }
  // "kept" gives connected but not new, "none" gives neither; connectionWord() maps the two flags
  // back to the word.
  stNew.bNewConnection = strConnection == "new";
  stNew.bConnected = strConnection != "none";
  stNew.ulBytes = static_cast<unsigned long>(lBytes);
  stReport = std::move(stNew);
  return true;
}

const char* connectionWord(const tagFetchReport& stReport) {
  if (!stReport.bConnected) return "none";
  return stReport.bNewConnection ? "new" : "kept";
}
