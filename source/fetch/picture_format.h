// What a picture's own bytes say of it: which format it is by its first
// bytes, and, for the two formats cameras send nearly always, whether it
// is whole. Used where the answer's framing cannot vouch for its end (an
// HTTP/1 body framed by the connection's close, an HTTP/2 stream without
// a length, a stream part without a length): a cut there looks to libcurl
// like a whole picture.
//
// A JPEG is whole when its segments, walked by their lengths from SOI,
// reach the first SOS (so an EXIF thumbnail's own EOI, inside APP1, is
// stepped over), and its last bytes, past any padding, are an EOI after
// that SOS. Scan data holds no FF D9 (an FF there is stuffed as FF 00, or
// is an RSTn marker or a fill byte), so a cut within a scan never ends in
// one; progressive pictures' later scans and tables lie between the first
// SOS and the end and need no walk. A PNG is whole when its last bytes,
// past any padding, are its IEND chunk. Neither walks the picture's data:
// the cost is its header segments and its padding, whatever its size.
// No decoding library: one would cost far more per picture than a fleet
// can pay.
#ifndef ZQ_SOURCE_PICTURE_FORMAT_H_
#define ZQ_SOURCE_PICTURE_FORMAT_H_

#include <stddef.h>

enum class EPictureFormat { UNKNOWN, JPEG, PNG, GIF, BMP, WEBP, TIFF };

// The format whose signature the first uLength bytes of pcData begin with.
EPictureFormat pictureFormatOf(const char* pcData, size_t uLength);

// "JPEG", "PNG", ...; "" for UNKNOWN.
const char* pictureFormatName(EPictureFormat enFormat);

enum class EPictureEnd {
  WHOLE,      // the format's own end closes it
  CUT,        // a JPEG or PNG that its own end does not close
  UNCHECKED,  // another format: its bytes say nothing of its end
};

// Whether the picture in the uLength bytes of pcData is whole.
EPictureEnd pictureEndOf(const char* pcData, size_t uLength);

// Padding after a picture's end that is still read as its end: bytes 00
// and FF, blanks and line ends, at most this many.
constexpr size_t PICTURE_MAX_PADDING = 4096;

#endif  // ZQ_SOURCE_PICTURE_FORMAT_H_
