#pragma once
/// The screens of the signing library as the program registers them.

namespace eqir {

struct TSessionServices;

/// Registers the factories of the signing screens: the certificate chooser "FMFrmCert" and
/// the signing dialogs "FMFrmSignApp" and "FMFrmSignNon".
void RegisterSigningScreens(TSessionServices& services);

} // namespace eqir
