/*
 * Wraps dlopen and dlsym. open turns a loader failure into a LibraryFailure that carries the
 * dynamic loader's text. The handle closes with its owner unless keep_loaded was called. symbol
 * reports a missing function the same way open reports a missing library.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace {

std::string loader_text() {
    const char* text = ::dlerror();
    return text ? text : "";
}

} // namespace

std::expected<SharedLibrary, LibraryFailure> SharedLibrary::open(std::string name, Mode mode) {
    const int flags = mode == Mode::AlreadyLoaded ? RTLD_LAZY | RTLD_NOLOAD : RTLD_NOW | RTLD_LOCAL;
    ::dlerror();
    // The dlerror call just before clears any older loader error, so the text read on failure
    // belongs to this dlopen.
    void* handle = ::dlopen(name.c_str(), flags);
    if (!handle) {
        std::string detail = loader_text();
        if (detail.empty())
            detail = name + ": not loaded";
        return std::unexpected(LibraryFailure{.library = std::move(name), .symbol = {}, .detail = std::move(detail)});
    }
    return SharedLibrary(handle, std::move(name));
}

// The moved-from object is left with a null handle, so its destructor closes nothing; kept_
// travels with the handle.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)), kept_(other.kept_) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ && !kept_)
            ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        name_ = std::move(other.name_);
        kept_ = other.kept_;
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle_ && !kept_)
        ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* symbol_name, LibraryFailure* failure) const {
    ::dlerror();
    // A moved-from library has no handle, finds nothing, and reports the symbol name or the
    // loader's text.
    void* address = handle_ ? ::dlsym(handle_, symbol_name) : nullptr;
    if (!address && failure) {
        std::string detail = loader_text();
        *failure =
            LibraryFailure{.library = name_, .symbol = symbol_name, .detail = detail.empty() ? symbol_name : detail};
    }
    return address;
}
