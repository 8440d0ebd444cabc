#pragma once

// Libraries opened at run time (dlopen) and the functions looked up in them, one way for the whole program: an
// owning handle, and a table of typed function pointers filled all or nothing, which names the first missing
// function when one is missing.

#include <expected>
#include <optional>
#include <string>
#include <utility>

// Why a library or one of its functions could not be had.
struct LibraryFailure {
    std::string library; // the name the dynamic loader was asked for
    std::string symbol;  // the first function missing; empty when the library itself could not be opened
    std::string detail;  // the dynamic loader's own text (dlerror)
};

// An open shared library, closed with the object unless kept loaded.
class SharedLibrary {
public:
    enum class Mode {
        Load,          // opened (and loaded when it is not yet), its symbols bound at once and kept to itself
        AlreadyLoaded, // only found when something else in the process loaded it already
    };
    static std::expected<SharedLibrary, LibraryFailure> open(std::string name, Mode mode = Mode::Load);

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    const std::string& name() const { return name_; }
    // The address of the symbol, or nothing (`failure` then says why).
    void* symbol(const char* symbol_name, LibraryFailure* failure = nullptr) const;
    // Leaves the library loaded for the rest of the process, after the object goes: for libraries that cannot be
    // unloaded once used (GTK, a module whose threads run on).
    void keep_loaded() { kept_ = true; }

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* handle_ = nullptr;
    std::string name_;
    bool kept_ = false;
};

// A table of a library's functions: `Table` holds typed function pointers and lists them in
//     template <typename Find> void bind(Find&& find) { find(member, "symbol"); ... }
// Every function is looked up; the first missing one makes the whole table fail.
template <typename Table> std::expected<Table, LibraryFailure> bind_functions(const SharedLibrary& library) {
    Table table{};
    std::optional<LibraryFailure> missing;
    table.bind([&]<typename Function>(Function*& function, const char* symbol_name) {
        if (missing)
            return;
        LibraryFailure failure;
        function = reinterpret_cast<Function*>(library.symbol(symbol_name, &failure));
        if (!function)
            missing = std::move(failure);
    });
    if (missing)
        return std::unexpected(std::move(*missing));
    return table;
}

// A library with its table of functions.
template <typename Table> struct LoadedLibrary {
    SharedLibrary library;
    Table functions;
    const Table* operator->() const { return &functions; }
};

// Opens `name` and binds `Table` in it: all of it, or the failure of the library or of its first missing function.
template <typename Table>
std::expected<LoadedLibrary<Table>, LibraryFailure> load_library(std::string name,
                                                                 SharedLibrary::Mode mode = SharedLibrary::Mode::Load) {
    auto library = SharedLibrary::open(std::move(name), mode);
    if (!library)
        return std::unexpected(std::move(library.error()));
    auto functions = bind_functions<Table>(*library);
    if (!functions)
        return std::unexpected(std::move(functions.error()));
    return LoadedLibrary<Table>{std::move(*library), std::move(*functions)};
}
