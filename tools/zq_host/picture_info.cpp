/*
 * Recognises a picture by its signature bytes and describes it for messages and file names.
 * inspectPicture() walks the signature table, then asks libjpeg-turbo or libpng for the
 * dimensions; a body that matches no signature goes to plainlyNotAPicture(), the one place where
 * the Content-Type counts. describePicture() and withExtension() work from the resulting
 * tagPictureInfo, and withExtension() reads the same table again for the extensions that fit.
 */
#include "picture_info.h"

#include <ctype.h>
#include <png.h>
#include <string.h>
#include <turbojpeg.h>

#include <memory>

namespace {

struct tagSignature {
  const char* pcFormat;
  const char* pcExtensions;  // the first is the one given to files
  size_t uOffset;
  const char* pcMagic;
  // Given explicitly because the TIFF signatures contain a zero byte: strlen() would count 2 in
  // "MM\0*", not 4.
  size_t uLength;
};

// The first match wins. Extensions are parted by single spaces, which inspectPicture() and
// withExtension() rely on, and the names "JPEG" and "PNG" select the header readers.
const tagSignature SIGNATURES[] = {
    {"JPEG", ".jpg .jpeg .jpe", 0, "\xFF\xD8\xFF", 3},
    {"PNG", ".png", 0, "\x89PNG\r\n\x1A\n", 8},
    {"GIF", ".gif", 0, "GIF8", 4},
    {"BMP", ".bmp", 0, "BM", 2},
    {"WebP", ".webp", 8, "WEBP", 4},
    {"TIFF", ".tif .tiff", 0, "II*\0", 4},
    {"TIFF", ".tif .tiff", 0, "MM\0*", 4},
};

bool startsWith(const std::string& strBytes, size_t uOffset, const char* pcMagic, size_t uLength) {
  // The size test comes first so that memcmp() stays inside a short body; WebP needs at least 12
  // bytes.
  return strBytes.size() >= uOffset + uLength &&
         memcmp(strBytes.data() + uOffset, pcMagic, uLength) == 0;
}

std::string lower(std::string strText) {
  // tolower() is undefined for negative values other than EOF, which a plain char above 0x7F may
  // be, hence the cast.
  for (char& c : strText) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return strText;
}

void readJpegSize(const std::string& strBytes, tagPictureInfo& stInfo) {
  std::unique_ptr<void, int (*)(tjhandle)> pDecoder(tjInitDecompress(), tjDestroy);
  if (!pDecoder) {
    stInfo.strDefect = "cannot start the JPEG decoder";
    return;
  }
  int iWidth = 0, iHeight = 0, iSubsampling = 0, iColours = 0;
  if (tjDecompressHeader3(pDecoder.get(), reinterpret_cast<const unsigned char*>(strBytes.data()),
                          static_cast<unsigned long>(strBytes.size()), &iWidth, &iHeight,
                          &iSubsampling, &iColours) != 0) {
    // The text is copied while the decoder still exists; the unique_ptr destroys it on every
    // return.
    stInfo.strDefect = std::string("JPEG header unreadable: ") + tjGetErrorStr2(pDecoder.get());
    return;
  }
  if (iWidth <= 0 || iHeight <= 0) {
    stInfo.strDefect = "JPEG header without a frame";
    return;
  }
  stInfo.bHasSize = true;
  stInfo.uWidth = static_cast<uint32_t>(iWidth);
  stInfo.uHeight = static_cast<uint32_t>(iHeight);
}

void readPngSize(const std::string& strBytes, tagPictureInfo& stInfo) {
  png_image stImage{};
  stImage.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&stImage, strBytes.data(), strBytes.size())) {
    stInfo.strDefect = std::string("PNG header unreadable: ") + stImage.message;
    png_image_free(&stImage);
    return;
  }
  stInfo.bHasSize = true;
  stInfo.uWidth = stImage.width;
  stInfo.uHeight = stImage.height;
  // Only the header was read, so libpng still holds its read state until this call.
  png_image_free(&stImage);
}

// What a body that is no known picture format plainly is instead, or "".
std::string plainlyNotAPicture(const std::string& strBytes, const std::string& strContentType) {
  // "Text/HTML; charset=utf-8" becomes "text/html"; without a ';' the whole value is kept.
  const std::string strType = lower(strContentType.substr(0, strContentType.find(';')));
  size_t uAt = 0;
  if (startsWith(strBytes, 0, "\xEF\xBB\xBF", 3)) uAt = 3;  // a UTF-8 byte order mark
  while (uAt < strBytes.size() && isspace(static_cast<unsigned char>(strBytes[uAt]))) ++uAt;
  const std::string strStart = lower(strBytes.substr(uAt, 64));
  // Tested before XML, so "application/xhtml+xml" counts as an HTML page.
  if (strType.find("html") != std::string::npos || strStart.rfind("<!doctype html", 0) == 0 ||
      strStart.rfind("<html", 0) == 0) {
    return "an HTML page";
  }
  if (strType.find("json") != std::string::npos) return "JSON text";
  // Comes before the image/ test below, so "image/svg+xml" is reported as an XML document.
  if (strType.find("xml") != std::string::npos || strStart.rfind("<?xml", 0) == 0) {
    return "an XML document";
  }
  if (strType.rfind("text/", 0) == 0) return "text (" + strType + ")";
  // A body that says it is a picture is taken at its word; otherwise the
  // first bytes all printable read as text.
  if (strBytes.empty() || strType.rfind("image/", 0) == 0) return "";
  const size_t uLook = strBytes.size() < 512 ? strBytes.size() : 512;
  for (size_t i = 0; i < uLook; ++i) {
    const unsigned char c = static_cast<unsigned char>(strBytes[i]);
    // Bytes from 0x80 up pass, so UTF-8 text counts as text; a control character other than tab,
    // CR or LF rules it out.
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return "";
    if (c == 0x7F) return "";
  }
  return "text";
}

}  // namespace

tagPictureInfo inspectPicture(const std::string& strBytes, const std::string& strContentType) {
  tagPictureInfo stInfo;
  for (const tagSignature& stSignature : SIGNATURES) {
    if (!startsWith(strBytes, stSignature.uOffset, stSignature.pcMagic, stSignature.uLength)) {
      continue;
    }
    // Bytes 4 to 7 of a RIFF file hold its size, so the two marks are tested apart. A new table
    // row with offset 8 would need "RIFF" too.
    if (stSignature.uOffset == 8 && !startsWith(strBytes, 0, "RIFF", 4)) continue;
    stInfo.strFormat = stSignature.pcFormat;
    const std::string strExtensions = stSignature.pcExtensions;
    stInfo.strExtension = strExtensions.substr(0, strExtensions.find(' '));
    break;
  }
  // An unreadable header sets strDefect but keeps the format and extension, so the body still
  // counts as a picture.
  if (stInfo.strFormat == "JPEG") readJpegSize(strBytes, stInfo);
  if (stInfo.strFormat == "PNG") readPngSize(strBytes, stInfo);
  if (stInfo.strFormat.empty()) stInfo.strNotPicture = plainlyNotAPicture(strBytes, strContentType);
  return stInfo;
}

std::string describePicture(const tagPictureInfo& stInfo) {
  if (!stInfo.strNotPicture.empty()) return "not a picture: " + stInfo.strNotPicture;
  if (stInfo.strFormat.empty()) return "unknown format";
  if (!stInfo.bHasSize) return stInfo.strFormat;
  return stInfo.strFormat + " " + std::to_string(stInfo.uWidth) + "x" +
         std::to_string(stInfo.uHeight);
}

std::string withExtension(const std::string& strName, const tagPictureInfo& stInfo) {
  if (stInfo.strExtension.empty()) return strName;
  const size_t uDot = strName.rfind('.');
  if (uDot != std::string::npos) {
    const std::string strHas = lower(strName.substr(uDot));
    for (const tagSignature& stSignature : SIGNATURES) {
      if (stInfo.strFormat != stSignature.pcFormat) continue;
      // The spaces on both sides force a whole match: ".jp" does not pass for ".jpg". For a JPEG,
      // "snap.JPEG" is kept and "snap.png" becomes "snap.png.jpg".
      const std::string strFits = std::string(" ") + stSignature.pcExtensions + " ";
      if (strFits.find(" " + strHas + " ") != std::string::npos) return strName;
    }
  }
  return strName + stInfo.strExtension;
}
