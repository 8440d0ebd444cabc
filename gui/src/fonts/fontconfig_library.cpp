/*
 * Loads fontconfig on the first call and binds its functions, then returns them on every later
 * call, or null with a message naming the library, any missing symbol and the error detail.
 */
#include "fonts/fontconfig_library.hpp"

const FontconfigFunctions* fontconfig(std::string* failure) {
    // A function-local static is initialised once, even under concurrent first calls, and a failed
    // load is kept too: later calls report the same failure without trying again.
    static const auto loaded = [] {
        auto library = load_library<FontconfigFunctions>("libfontconfig.so.1");
        if (library)
            library->library.keep_loaded(); // its caches may be held by FreeType's and its own static data
        return library;
    }();
    if (!loaded) {
        if (failure)
            *failure = "fontconfig cannot be loaded (" + loaded.error().library +
                       (loaded.error().symbol.empty() ? "" : ", " + loaded.error().symbol) + ": " +
                       loaded.error().detail + ")";
        return nullptr;
    }
    return &loaded->functions;
}
