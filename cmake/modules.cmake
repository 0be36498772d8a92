# The node's module graph, the one list that both the project (CMakeLists.txt) and the fuzz build
# (fuzz/CMakeLists.txt) build from. One static library per source folder, so that a module builds and is tested
# on its own; the dependencies point one way:
#   util <- models <- http, tls <- p2p <- ui <- main
# A module links the modules it includes (by their short names below) and the packages it calls.
set(tessaly_modules util models http tls p2p ui main)
set(tessaly_util_links Boost::headers nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
set(tessaly_models_links util)
set(tessaly_http_links models util PkgConfig::NGHTTP2 OpenSSL::SSL)
set(tessaly_tls_links models util OpenSSL::SSL)
set(tessaly_p2p_links models http tls util)
set(tessaly_ui_links models http tls p2p util)
set(tessaly_main_links models http tls p2p ui util)

set(tessaly_root ${CMAKE_CURRENT_LIST_DIR})
cmake_path(GET tessaly_root PARENT_PATH tessaly_root)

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
    endforeach()

    # The control page is a real HTML file, embedded byte for byte as a constant at build time.
    set(page_html ${tessaly_root}/src/ui/page.html)
    set(page_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/page_html.cpp)
    add_custom_command(
        OUTPUT ${page_cpp}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${page_html} -DOUTPUT=${page_cpp} -P ${tessaly_root}/cmake/embed.cmake
        DEPENDS ${page_html} ${tessaly_root}/cmake/embed.cmake
        COMMENT "Embedding the control page")
    target_sources(${prefix}ui PRIVATE ${page_cpp})
endfunction()
