// The platform seam: the only code that knows how a plug-in file or bundle directory
// becomes a loaded module. This build implements it with dlopen.
#pragma once

/// Opaque loaded module.
typedef struct QuorvstModule QuorvstModule;

/// The file that quorvstModuleOpen would load for path (the bundle's binary for a bundle
/// directory) into file (size bytes): 1, or 0 with the reason in quorvstModuleError.
int quorvstModuleFile(const char* path, char* file, int size);
/// Loads the module at path (a shared object, or a bundle directory); null on failure.
QuorvstModule* quorvstModuleOpen(const char* path);
/// Address of an exported function, or null.
void* quorvstModuleSymbol(QuorvstModule* module, const char* name);
/// Unloads the module and releases the handle.
void quorvstModuleClose(QuorvstModule* module);
/// Why the last open or lookup failed (valid until the next call), or "".
const char* quorvstModuleError(void);
