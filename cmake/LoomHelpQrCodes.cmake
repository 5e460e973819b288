# The help popup's two QR codes are made at build time from the support
# addresses below (Debian's qrencode), so the pictures always say what the
# build settings say and no opaque image sits in the repository.
set(TANDREL_SUPPORT_QQ_ADDRESS "https://support.norwick.example/contact/qq" CACHE STRING
    "Support contact encoded in the first help QR code")
set(TANDREL_SUPPORT_WECHAT_ADDRESS "https://support.norwick.example/contact/wechat" CACHE STRING
    "Support contact encoded in the second help QR code")

find_program(LOOM_QRENCODE qrencode)
if(NOT LOOM_QRENCODE)
    message(FATAL_ERROR "qrencode not found (scripts/setup.sh installs it)")
endif()

set(_loom_help_dir ${CMAKE_BINARY_DIR}/help-qr)
file(MAKE_DIRECTORY ${_loom_help_dir})
set(_loom_help_pictures)
foreach(_pair "QQ|${TANDREL_SUPPORT_QQ_ADDRESS}" "VX|${TANDREL_SUPPORT_WECHAT_ADDRESS}")
    string(FIND "${_pair}" "|" _bar)
    string(SUBSTRING "${_pair}" 0 ${_bar} _name)
    math(EXPR _start "${_bar} + 1")
    string(SUBSTRING "${_pair}" ${_start} -1 _address)
    # The address goes in through a file, never through a shell.
    file(WRITE ${_loom_help_dir}/${_name}.txt.in "${_address}")
    configure_file(${_loom_help_dir}/${_name}.txt.in ${_loom_help_dir}/${_name}.txt COPYONLY)
    add_custom_command(OUTPUT ${_loom_help_dir}/${_name}.png
        COMMAND ${LOOM_QRENCODE} -t PNG -s 8 -m 2 -l M -r ${_loom_help_dir}/${_name}.txt
                -o ${_loom_help_dir}/${_name}.png
        DEPENDS ${_loom_help_dir}/${_name}.txt
        COMMENT "QR code of the ${_name} support contact"
        VERBATIM)
    list(APPEND _loom_help_pictures ${_loom_help_dir}/${_name}.png)
endforeach()

file(WRITE ${_loom_help_dir}/help.qrc.in
    "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n    <qresource prefix=\"/help\">\n"
    "        <file>QQ.png</file>\n        <file>VX.png</file>\n"
    "    </qresource>\n</RCC>\n")
configure_file(${_loom_help_dir}/help.qrc.in ${_loom_help_dir}/help.qrc COPYONLY)
get_target_property(_loom_rcc Qt5::rcc IMPORTED_LOCATION)
add_custom_command(OUTPUT ${_loom_help_dir}/qrc_help.cpp
    COMMAND ${_loom_rcc} --name loom_help_qr -o ${_loom_help_dir}/qrc_help.cpp ${_loom_help_dir}/help.qrc
    DEPENDS ${_loom_help_dir}/help.qrc ${_loom_help_pictures}
    WORKING_DIRECTORY ${_loom_help_dir}
    VERBATIM)
set_source_files_properties(${_loom_help_dir}/qrc_help.cpp PROPERTIES SKIP_AUTOGEN ON GENERATED ON)
set(LOOM_HELP_QR_SOURCES ${_loom_help_dir}/qrc_help.cpp)
