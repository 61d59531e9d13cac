# What the Windows build ships, and how: imgsync.exe as a desktop program, imgdb.exe as a
# console program, both with a version resource and an application manifest; `cmake --install`
# puts them, imgcodec.dll and the user documents in one folder; CPack makes an NSIS installer
# and a zip of the same files (scripts/test-windows builds both and scripts/test-installer
# installs, upgrades and uninstalls under Wine).
enable_language(RC)

# A desktop program: Windows opens no console window for it. Started from a console it
# attaches to that console itself (platform::UseParentConsole).
set_target_properties(imgsync PROPERTIES WIN32_EXECUTABLE ON)

# The version resource and manifest of one program.
function(imgsync_windows_resources target file_type description)
  set(_name ${target})
  get_target_property(_suffix ${target} SUFFIX)
  if(NOT _suffix)
    set(_suffix ${CMAKE_EXECUTABLE_SUFFIX})
    if(file_type STREQUAL "VFT_DLL")
      set(_suffix ${CMAKE_SHARED_MODULE_SUFFIX})
    endif()
  endif()
  set(_file ${target}${_suffix})
  set(_file_type ${file_type})
  set(_description ${description})
  set(_dir ${CMAKE_BINARY_DIR}/resources/${target})
  set(_manifest ${_dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${_manifest} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${_dir}/${target}.rc)
  set_source_files_properties(${_dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${_manifest})
endfunction()

imgsync_windows_resources(imgsync VFT_APP
  "imgsync: brings an image database up to date from another")
imgsync_windows_resources(imgdb VFT_APP "imgdb: reads and maintains image databases")

# One folder, as the catalogue application's programs are installed: the markers and the
# configuration beside the programs, the database server in the folder above (see README).
install(TARGETS imgsync imgdb RUNTIME DESTINATION .)
install(TARGETS imgcodec LIBRARY DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/LICENSE.txt.in
               ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)
# Packaging builds what it installs, not the test programs as well.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# CPack's NSIS template with three lines more: a new version goes into the folder where the one
# before it is (the template keeps that folder in the registry), unless /D names another, so
# that a silent upgrade stays in the folder the administrator chose.
set(_nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
set(_install_dir_line [[InstallDir "@CPACK_NSIS_INSTALL_ROOT@\@CPACK_PACKAGE_INSTALL_DIRECTORY@"]])
file(READ ${_nsis_template} _nsis)
string(FIND "${_nsis}" "${_install_dir_line}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${_nsis_template} has no line ${_install_dir_line}")
endif()
string(REPLACE "${_install_dir_line}" "${_install_dir_line}
  InstallDirRegKey HKLM \"Software\\@CPACK_PACKAGE_VENDOR@\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@\" \"\""
       _nsis "${_nsis}")
# And a 64-bit installer, as the programs are: it reads and writes the registry's 64-bit view,
# and it runs where 32-bit programs do not (Debian's Wine without wine32).
# The uninstaller removes the installer's key under the vendor's, and then the vendor's key,
# which was made for it, when nothing else is left in it.
set(_product_key_line [[DeleteRegKey /ifempty SHCTX "Software\@CPACK_PACKAGE_VENDOR@\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@"]])
string(FIND "${_nsis}" "${_product_key_line}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${_nsis_template} has no line ${_product_key_line}")
endif()
string(REPLACE "${_product_key_line}" "${_product_key_line}
  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\""
       _nsis "${_nsis}")
# The directive goes first, before the template's byte-order mark.
string(FIND "${_nsis}" ";" _first_line)
string(SUBSTRING "${_nsis}" ${_first_line} -1 _nsis)
file(WRITE ${CMAKE_BINARY_DIR}/nsis/NSIS.template.in "Target amd64-unicode\n${_nsis}")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_BINARY_DIR}/nsis)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME imgsync)
set(CPACK_PACKAGE_VENDOR "${IMGSYNC_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${IMGSYNC_SUMMARY}")
set(CPACK_PACKAGE_FILE_NAME imgsync-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY imgsync)
# One registry key for every version, so that a new one finds the old one and replaces it.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY imgsync)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt)
set(CPACK_STRIP_FILES ON)
set(CPACK_NSIS_PACKAGE_NAME imgsync)
set(CPACK_NSIS_DISPLAY_NAME "imgsync ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_CONTACT "${IMGSYNC_MAINTAINER}")
# An upgrade runs the installed version's uninstaller (silently under /S) before it installs:
# files the new version no longer has do not stay behind, and what the programs wrote beside
# themselves (addrivers.ini, onlconnect.ini) is not the uninstaller's to remove.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
# The installer's own windows are drawn sharp on a high-DPI screen, as the programs' are.
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_ZIP_COMPONENT_INSTALL OFF)
include(CPack)
