#pragma once

namespace veltrane {

// Makes the C library read and write text as UTF-8 for the process. Xlib converts window titles
// by this locale, and a program starts in the plain "C" locale whatever the desktop's language:
// there a title's non-ASCII characters reach the window manager garbled. Only the character-type
// category changes, so number formatting and parsing stay as they were. Returns whether the
// character type is UTF-8 afterwards.
bool use_utf8_text();

}  // namespace veltrane
