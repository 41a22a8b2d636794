// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Stopping cleanly on SIGINT, SIGTERM, SIGHUP and SIGPIPE. Once one of them has been
// received, no new file starts, running pngquant children are ended, quality
// searches stop before their next encode, a WebP encode stops midway, no
// result is renamed into place any more, the step they belonged to removes
// what it had begun (temporary files and folders, pngquant's half-written
// output, an unconverted WebP intermediate), and the library's call throws
// Interrupted.

namespace compressor {

// Installs handlers for the four signals (a signal the process ignores stays
// ignored, as under nohup). For programs; a library user with handlers of its
// own calls request_interrupt from them instead.
// It also starts a watchdog thread: a second signal, or a process still
// running 1.5 s after the first, ends the process at once (status 128 + the
// first signal, after the "Interrupted:" line) once the temporary files and
// folders under way are removed. Encodes that cannot be stopped midway (AVIF,
// JPEG XL) are abandoned that way.
void install_interrupt_handlers();

// Async-signal-safe: records the signal (the first one counts) and ends the
// running children.
void request_interrupt(int signal) noexcept;

// The signal that asked to stop, or 0.
int interrupt_signal() noexcept;

}  // namespace compressor
