// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Stopping cleanly on SIGINT, SIGTERM, SIGHUP and SIGPIPE. Once one of them has been
// received, no new file starts, running pngquant children are ended, the step
// they belonged to removes what it had begun (temporary files and folders,
// pngquant's half-written output, an unconverted WebP intermediate), and the
// library's call throws Interrupted. Steps without a child finish the file
// they are on.

namespace compressor {

// Installs handlers for the four signals (a signal the process ignores stays
// ignored, as under nohup). For programs; a library user with handlers of its
// own calls request_interrupt from them instead.
void install_interrupt_handlers();

// Async-signal-safe: records the signal (the first one counts) and ends the
// running children.
void request_interrupt(int signal) noexcept;

// The signal that asked to stop, or 0.
int interrupt_signal() noexcept;

}  // namespace compressor
