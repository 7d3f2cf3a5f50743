// What a picture is, read from its bytes: the format by its signature and,
// for JPEG (libjpeg-turbo) and PNG (libpng), its dimensions from the
// header. An answer that is plainly not a picture (an HTML page, text) is
// told apart from a picture of a format zq-host does not know.
#ifndef ZQ_TOOLS_ZQ_HOST_PICTURE_INFO_H_
#define ZQ_TOOLS_ZQ_HOST_PICTURE_INFO_H_

#include <stdint.h>

#include <string>

struct tagPictureInfo {
  std::string strFormat;     // "JPEG", "PNG", "GIF", "BMP", "WebP", "TIFF"; "" unknown
  std::string strExtension;  // ".jpg", ".png", ...; "" unknown
  bool bHasSize = false;
  uint32_t uWidth = 0;
  uint32_t uHeight = 0;
  std::string strDefect;  // a known format whose header cannot be read: why
  // Not a picture at all: what it is instead ("an HTML page", "text").
  std::string strNotPicture;
};

// strContentType: the answer's Content-Type, "" when unknown (a pushed file).
tagPictureInfo inspectPicture(const std::string& strBytes, const std::string& strContentType);

// "JPEG 640x480", "PNG", "unknown format", "not a picture: an HTML page".
std::string describePicture(const tagPictureInfo& stInfo);

// strName with the format's extension: kept when it already has one that
// fits ("snap.JPEG"), else appended ("snapshot.cgi.jpg").
std::string withExtension(const std::string& strName, const tagPictureInfo& stInfo);

#endif  // ZQ_TOOLS_ZQ_HOST_PICTURE_INFO_H_
