// Where the engine's small helpers are inlined by force. A build for size
// (the firmware images, -Oz) would otherwise call each of them, and those
// calls cost more than their bodies on every character scanned and every
// field written; a build for speed (the host build) inlines them by its own
// judgement, which the force would only disturb.
#pragma once

#if defined(__OPTIMIZE_SIZE__)
#define FORMAT_SMALL [[gnu::always_inline]]
#else
#define FORMAT_SMALL
#endif

// The word loads of the scans read bytes around the text that the address
// sanitizer must not check. Under the sanitizer they stay calls, since an
// inlined copy would be checked as its caller is.
#if defined(__SANITIZE_ADDRESS__)
#define FORMAT_UNCHECKED [[gnu::no_sanitize_address]]
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FORMAT_UNCHECKED [[gnu::no_sanitize_address]]
#endif
#endif
#if !defined(FORMAT_UNCHECKED) && defined(__OPTIMIZE_SIZE__)
#define FORMAT_UNCHECKED [[gnu::no_sanitize_address, gnu::always_inline]]
#endif
#if !defined(FORMAT_UNCHECKED)
#define FORMAT_UNCHECKED [[gnu::no_sanitize_address]]
#endif
