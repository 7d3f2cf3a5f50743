// One reading of the trust file (trust_file.h) and of every authority file
// it names, each through readGuardedFile (guarded_file.h), with what each
// look at them saw. The module builds its trust table from it and logs
// what is wrong (camera_trust.h); zq-host prints the same for its check.
//
// A refused or missing trust file reads as no rule; a refused authority
// file, or one without a certificate, adds no authority. No refusal turns
// a check off: each only takes rules away.
#ifndef ZQ_SOURCE_TRUST_READING_H_
#define ZQ_SOURCE_TRUST_READING_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "guarded_file.h"
#include "trust_file.h"

// A trust file is a few lines per camera, an authority file a few
// certificates: more than this is neither.
constexpr uint64_t MAX_TRUST_FILE_BYTES = 1 << 20;

struct tagAuthorityFile {
  unsigned uLine = 0;  // of its line in the trust file
  std::string strPath;
  tagFileLook stLook;      // as the look before the reading saw it
  std::string strRefused;  // why it adds nothing; "" when it was read
  bool bNoCertificate = false;  // read, and no certificate in it
  std::vector<std::shared_ptr<X509>> vecCertificates;
};

struct tagTrustReading {
  std::string strPath;
  tagFileLook stLook;  // of the trust file, before the reading
  bool bMissing = true;
  std::string strRefused;  // why the file counts as empty; "" when it does not
  tagTrustRules stRules;  // none of a refused file
  // The lines of a file refused for who may write it, which count for
  // nothing: zq-host tells what the file holds from them.
  tagTrustRules stRefusedRules;
  std::vector<tagAuthorityFile> vecAuthorityFiles;

  // No file, or one read with every line good and every authority read.
  bool plain() const;
  // True when a look now sees the trust file and each authority file as
  // the reading's looks did. Never blocks.
  bool unchanged(const std::string& strPathNow) const noexcept;
};

tagTrustReading readTrust(const std::string& strPath);

#endif  // ZQ_SOURCE_TRUST_READING_H_
