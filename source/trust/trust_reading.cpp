/*
 * Turns the trust file and the authority files it names into one reading in memory, with refusals
 * kept as text beside what was parsed. The rules come first, then the certificates for each
 * authority they name. Every file is looked at before it is read, and unchanged() compares those
 * looks with fresh ones.
 */
#include "trust_reading.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

void readAuthorities(tagAuthorityFile& stFile) {
  // Look before reading: if the file is replaced in between, the older look stays here and
  // unchanged() can see the difference.
  stFile.stLook = lookAtFile(stFile.strPath);
  const tagGuardedFile stRead = readGuardedFile(stFile.strPath, MAX_TRUST_FILE_BYTES);
  if (stRead.enResult == tagGuardedFile::Result::kMissing) {
    stFile.strRefused = "it is not there";
    return;
  }
  if (stRead.enResult == tagGuardedFile::Result::kRefused) {
    stFile.strRefused = stRead.strWhy;
    return;
  }
  // The BIO reads stRead's text in place, without a copy, so stRead must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> pBio(
      BIO_new_mem_buf(stRead.strText.data(), static_cast<int>(stRead.strText.size())), &BIO_free);
  if (pBio) {
    while (X509* pCert = PEM_read_bio_X509(pBio.get(), nullptr, nullptr, nullptr)) {
      stFile.vecCertificates.emplace_back(pCert, &X509_free);
    }
  }
  // The end of the text reads as an error too: none of it may reach the
  // next TLS call of this thread.
  ERR_clear_error();
  stFile.bNoCertificate = stFile.vecCertificates.empty();
}

}  // namespace

bool tagTrustReading::plain() const {
  // A missing trust file passes, having no refusal, problems, notes or authority files.
  if (!strRefused.empty() || !stRules.vecProblems.empty() || !stRules.vecNotes.empty()) {
    return false;
  }
  for (const tagAuthorityFile& stFile : vecAuthorityFiles) {
    if (!stFile.strRefused.empty() || stFile.bNoCertificate) return false;
  }
  return true;
}

bool tagTrustReading::unchanged(const std::string& strPathNow) const noexcept {
  if (strPathNow != strPath || lookAtFile(strPath) != stLook) return false;
  for (const tagAuthorityFile& stFile : vecAuthorityFiles) {
    if (lookAtFile(stFile.strPath) != stFile.stLook) return false;
  }
  return true;
}

tagTrustReading readTrust(const std::string& strPath) {
  tagTrustReading stReading;
  stReading.strPath = strPath;
  stReading.stLook = lookAtFile(strPath);
  const tagGuardedFile stRead = readGuardedFile(strPath, MAX_TRUST_FILE_BYTES);
  stReading.bMissing = stRead.enResult == tagGuardedFile::Result::kMissing;
  if (stRead.enResult == tagGuardedFile::Result::kRefused) {
    stReading.strRefused = stRead.strWhy;
    stReading.stRefusedRules = parseTrustText(stRead.strText);
  }
  // Missing and refused both end here with stRules empty, so no authority file is opened.
  if (stRead.enResult != tagGuardedFile::Result::kRead) return stReading;
  stReading.stRules = parseTrustText(stRead.strText);
  // A refused authority keeps its entry too; a path named twice is read twice.
  for (const tagTrustAuthority& stAuthority : stReading.stRules.vecAuthorities) {
    tagAuthorityFile stFile;
    stFile.uLine = stAuthority.uLine;
    stFile.strPath = stAuthority.strPath;
    readAuthorities(stFile);
    stReading.vecAuthorityFiles.push_back(std::move(stFile));
  }
  return stReading;
}
