#pragma once
// The main window's sign-and-send of one application through the real program, beside
// `openssl cms -sign` of its package and one whole transaction to the same office.

namespace eqir::bench {

/// Runs `turns` turns at each package size and prints the medians and their ratio.
void MainWindowSend(int turns);

} // namespace eqir::bench
