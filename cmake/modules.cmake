# The node's module graph, the one list that both the project (CMakeLists.txt) and the fuzz build
# (fuzz/CMakeLists.txt) build from. One static library per source folder, so that a module builds and is tested
# on its own; the dependencies point one way:
#   util <- models <- http, tls <- p2p <- ui, guest <- main
# A module links the modules it includes (by their short names below) and the packages it calls.
set(tessaly_modules util models http tls p2p ui guest main)
set(tessaly_util_links Boost::headers nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::QRENCODE
    Threads::Threads)
# Reading QR codes from camera frames (the page's scan where the browser cannot) takes ZXing where it can be
# linked: the packaged library is built for libstdc++, so a libc++ build, or a cross build without the
# target's package, goes without and the node answers that decoding is not built in.
set(TESSALY_ZXING AUTO CACHE STRING "decode QR codes of camera frames with ZXing: AUTO, ON or OFF")
set(tessaly_zxing_found OFF)
if(NOT TESSALY_ZXING STREQUAL "OFF")
    include(CheckCXXSourceCompiles)
    check_cxx_source_compiles("#include <version>\n#ifndef _LIBCPP_VERSION\n#error\n#endif\nint main() {}"
                              tessaly_uses_libcxx)
    pkg_check_modules(ZXING QUIET IMPORTED_TARGET zxing>=1.4)
    if(ZXING_FOUND AND NOT tessaly_uses_libcxx)
        set(tessaly_zxing_found ON)
        list(APPEND tessaly_util_links PkgConfig::ZXING)
    elseif(TESSALY_ZXING STREQUAL "ON")
        message(FATAL_ERROR "TESSALY_ZXING=ON: no zxing for this toolchain (libzxing-dev, and not libc++)")
    endif()
endif()
message(STATUS "QR decoding of camera frames (ZXing): ${tessaly_zxing_found}")
set(tessaly_models_links util)
set(tessaly_http_links models util PkgConfig::NGHTTP2 OpenSSL::SSL)
set(tessaly_tls_links models util OpenSSL::SSL)
set(tessaly_p2p_links models http tls util)
set(tessaly_ui_links models http tls p2p util)
set(tessaly_guest_links models http p2p util)
set(tessaly_main_links models http tls p2p ui guest util)

# The third-party headers that most units include and that cost the most to parse, compiled once per build into
# util's precompiled header and reused by every other module (their flags are the same). TESSALY_PCH=OFF
# builds without, to check that every file includes what it uses.
option(TESSALY_PCH "compile the heavy third-party headers once (precompiled headers)" ON)
set(tessaly_heavy_headers
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/write.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <nlohmann/json.hpp>
    <openssl/evp.h> <openssl/x509.h> <openssl/x509v3.h>
    <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <shared_mutex> <string> <string_view> <vector>)

# The precompiled header of a target that is built with the modules' flags: its own or one reused.
function(tessaly_use_heavy_headers target owner)
    if(NOT TESSALY_PCH)
        return()
    endif()
    if(target STREQUAL owner)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    else()
        target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
endfunction()

# A file that asks OpenSSL for its deprecated interfaces (#undef OPENSSL_NO_DEPRECATED before its first include)
# cannot take the precompiled header, which includes OpenSSL without them.
function(tessaly_skip_heavy_headers_where_needed)
    foreach(source ${ARGN})
        file(STRINGS ${source} undefines REGEX "^#undef OPENSSL_NO_DEPRECATED")
        if(undefines)
            set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
    endforeach()
endfunction()

# A module's sources are compiled a few at a time as one unit (a unity build): the Asio and Beast templates that
# several files instantiate alike are then generated once per batch instead of once per file, and the
# precompiled header is loaded once per batch. A file that defines or undefines a macro of its own is compiled
# alone, so that its macro can never change what the next file of a batch means. TESSALY_UNITY=OFF builds
# every file on its own (what an edit-compile loop of one file may prefer).
option(TESSALY_UNITY "compile each module's sources in batches (unity build)" ON)
set(TESSALY_UNITY_BATCH 16 CACHE STRING "how many sources of a module make one unit of the unity build")
function(tessaly_use_unity_build target)
    if(NOT TESSALY_UNITY)
        return()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSALY_UNITY_BATCH})
    # g++ takes every file of a batch but the first for a header, and a coroutine frame holding a type of that
    # file's anonymous namespace for a type that other units could see: only the batch ever sees it.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    foreach(source ${ARGN})
        file(STRINGS ${source} macros REGEX "^#[ \t]*(define|undef)[ \t]")
        if(macros)
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
endfunction()

set(tessaly_root ${CMAKE_CURRENT_LIST_DIR})
cmake_path(GET tessaly_root PARENT_PATH tessaly_root)

# Adds the bytes of a file to a module's library as the constant `symbol` (a std::string_view) of namespace.
function(tessaly_embed target input namespace symbol)
    cmake_path(GET input FILENAME name)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_${name}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
                -P ${tessaly_root}/cmake/embed.cmake
        DEPENDS ${input} ${tessaly_root}/cmake/embed.cmake
        COMMENT "Embedding ${name}")
    target_sources(${target} PRIVATE ${output})
endfunction()

# Defines the library <prefix><module> of every module from the .cpp files of src/<module>/ (src/main/main.cpp,
# the program itself, is left out), with src/ as its include directory.
function(tessaly_define_modules prefix)
    foreach(module ${tessaly_modules})
        file(GLOB sources CONFIGURE_DEPENDS ${tessaly_root}/src/${module}/*.cpp)
        list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
        add_library(${prefix}${module} STATIC ${sources})
        target_include_directories(${prefix}${module} PUBLIC ${tessaly_root}/src)
        foreach(link ${tessaly_${module}_links})
            if(link IN_LIST tessaly_modules)
                set(link ${prefix}${link})
            endif()
            target_link_libraries(${prefix}${module} PUBLIC ${link})
        endforeach()
        tessaly_use_heavy_headers(${prefix}${module} ${prefix}util ${tessaly_heavy_headers})
        tessaly_skip_heavy_headers_where_needed(${sources})
        tessaly_use_unity_build(${prefix}${module} ${sources})
    endforeach()

    if(tessaly_zxing_found)
        set_source_files_properties(${tessaly_root}/src/util/qr_decode.cpp TARGET_DIRECTORY ${prefix}util
                                    PROPERTIES COMPILE_DEFINITIONS TESSALY_HAVE_ZXING)
    endif()

    # The control page and the guest page are real files, embedded byte for byte as constants at build time.
    tessaly_embed(${prefix}ui ${tessaly_root}/src/ui/page.html tessaly::ui page_html)
    tessaly_embed(${prefix}guest ${tessaly_root}/src/guest/page.html tessaly::guest page_html)
    tessaly_embed(${prefix}guest ${tessaly_root}/src/guest/page.js tessaly::guest page_js)
    tessaly_embed(${prefix}guest ${tessaly_root}/src/guest/page.css tessaly::guest page_css)
endfunction()
