# One static library per folder, its sources listed by hand:
#
#   loom_add_library(loom_sync
#       SOURCES applyphase.cpp applyphase.h ...
#       LINKS loom_platform loom_app loom_net Qt5::Network
#       PUBLIC_LINKS Qt5::Core)
#
# Library code compiles with QT_NO_CAST_FROM_ASCII. LINKS are private: a library's users link what they use themselves, so
# nothing above a layer leaks into the ones below it (scripts/check-layering.sh
# holds the allowed arrows and runs as a test). PUBLIC_LINKS is only for a Qt
# module whose types appear in the library's headers. A folder without
# sources yet is an interface library that keeps its place in the graph.
function(loom_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PUBLIC_LINKS" ${ARGN})
    if(ARG_SOURCES)
        add_library(${name} STATIC ${ARG_SOURCES})
        target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC Qt5::Core ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_LINKS})
        # No implicit const char * -> QString: every text is spelled out
        # (QStringLiteral, QLatin1String), so its encoding is never a guess.
        target_compile_definitions(${name} PRIVATE QT_NO_CAST_FROM_ASCII)
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE Qt5::Core ${ARG_PUBLIC_LINKS} ${ARG_LINKS})
    endif()
endfunction()
