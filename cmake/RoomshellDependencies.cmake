# Every outside library comes from Debian's packages (scripts/setup).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo fontconfig)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
# libprotobuf's compiler library (Debian's libprotoc-dev): development mode
# compiles a module's .proto files in process.
find_library(ROOMSHELL_PROTOC_LIBRARY protoc REQUIRED)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
find_package(Boost 1.74 REQUIRED)
# Boost.Asio, for the room server, the load tool and its echo anchor.
# ThreadSanitizer does not model the memory fences Asio puts around a
# handler's call; under it they are left out, and the sanitizer judges the
# locks that hand every handler from one thread to another instead.
add_library(roomshell_asio INTERFACE)
target_link_libraries(roomshell_asio INTERFACE Boost::headers Threads::Threads)
if(ROOMSHELL_SANITIZE STREQUAL "thread")
  target_compile_definitions(roomshell_asio INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
pkg_check_modules(ABSL REQUIRED IMPORTED_TARGET absl_flat_hash_map absl_hash)
# Found by its header rather than Debian's RapidJSONConfig.cmake, which names
# /usr/include as it stands: a cross build would read the host's headers.
find_path(RAPIDJSON_INCLUDE_DIRS rapidjson/reader.h REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian's cpp-httplib is the compiled flavour, built with TLS, zlib and
# brotli: every user of the header must see the switches the library was
# built with, so they come with the library as one target.
find_library(CPP_HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
add_library(roomshell_httplib INTERFACE)
target_include_directories(roomshell_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(roomshell_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                           CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
target_link_libraries(roomshell_httplib INTERFACE ${CPP_HTTPLIB_LIBRARY} OpenSSL::SSL
                      OpenSSL::Crypto ZLIB::ZLIB)

# Lua native modules built for the 5.1 ABI, linked statically against LuaJIT.
foreach(mod cjson lpeg mime)
  find_library(LUA51_${mod}_LIB NAMES liblua5.1-${mod}.a REQUIRED)
endforeach()

# protoc compiles .proto files into descriptor sets: the release tool runs it
# for a module's .proto files, and the Lua tests' schemas are made with it.
find_program(ROOMSHELL_PROTOC protoc REQUIRED)
