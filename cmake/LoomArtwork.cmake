# Renders our SVG drawings into PNGs at build time and compiles them into a
# resource file of their own, added to the target given:
#
#   loom_add_rendered_pictures(loom_resources
#       NAME devicepictures PREFIX /Devices/Pictures WIDTH 290 HEIGHT 200
#       SOURCES resources/Devices/art/LoomK65.svg ...)
#
# The size is twice the size the pictures are shown at, so they stay sharp on
# 2x screens and scale down cleanly at 1x.
#
# A cross build cannot run its own render-artwork; LOOM_RENDER_ARTWORK then
# names one built for the build machine (scripts/build-windows.sh does so).
set(LOOM_RENDER_ARTWORK "" CACHE FILEPATH "render-artwork program of the build machine (cross builds)")
function(loom_add_rendered_pictures target)
    cmake_parse_arguments(ARG "" "NAME;PREFIX;WIDTH;HEIGHT" "SOURCES" ${ARGN})
    set(_dir ${CMAKE_BINARY_DIR}/artwork/${ARG_NAME})
    file(MAKE_DIRECTORY ${_dir})
    set(_pngs "")
    set(_entries "")
    foreach(_svg ${ARG_SOURCES})
        get_filename_component(_base ${_svg} NAME_WE)
        set(_png ${_dir}/${_base}.png)
        if(LOOM_RENDER_ARTWORK)
            set(_renderer ${LOOM_RENDER_ARTWORK})
        else()
            set(_renderer render-artwork)
        endif()
        add_custom_command(OUTPUT ${_png}
            COMMAND ${_renderer} ${CMAKE_SOURCE_DIR}/${_svg} ${_png} ${ARG_WIDTH} ${ARG_HEIGHT}
            DEPENDS ${_renderer} ${CMAKE_SOURCE_DIR}/${_svg}
            COMMENT "Rendering ${_base}.png"
            VERBATIM)
        list(APPEND _pngs ${_png})
        string(APPEND _entries "        <file alias=\"${_base}.png\">${_png}</file>\n")
    endforeach()
    set(_qrc ${_dir}/${ARG_NAME}.qrc)
    file(WRITE ${_qrc}.in "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n    <qresource prefix=\"${ARG_PREFIX}\">\n${_entries}    </qresource>\n</RCC>\n")
    configure_file(${_qrc}.in ${_qrc} COPYONLY)
    set(_cpp ${_dir}/qrc_${ARG_NAME}.cpp)
    add_custom_command(OUTPUT ${_cpp}
        COMMAND Qt5::rcc --name ${ARG_NAME} --output ${_cpp} ${_qrc}
        DEPENDS ${_qrc} ${_pngs}
        COMMENT "Compiling the ${ARG_NAME} resources"
        VERBATIM)
    set_source_files_properties(${_cpp} PROPERTIES GENERATED TRUE SKIP_AUTOGEN TRUE)
    target_sources(${target} PRIVATE ${_cpp})
endfunction()
