# The fonts of the common resources, taken from Debian's font packages (listed
# in scripts/install-deps.sh) and copied under the names the program uses. The
# files keep their own family names; the program maps the names its style
# sheets use onto them at start-up (font_substitutions.h). Their licences
# (fonts/) go into the resources beside them. Sets:
#   TONVALE_COMMON_FONTS  the font files and licences, below ${TONVALE_PICTURE_DIR}/font

set(tonvale_font_root /usr/share/fonts/truetype)
# resource name = file below /usr/share/fonts/truetype
set(tonvale_fonts
  "DroidSans.ttf=open-sans/OpenSans-Regular.ttf"
  "DroidSans_Bold.ttf=open-sans/OpenSans-Bold.ttf"
  "NeoSans.otf=roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"
  "NeoSans_Black.otf=roboto/unhinted/RobotoTTF/Roboto-Black.ttf"
  "NeoSans_BlackItalic.otf=roboto/unhinted/RobotoTTF/Roboto-BlackItalic.ttf"
  "NeoSans_Bold.otf=roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"
  "NeoSans_BoldItalic.otf=roboto/unhinted/RobotoTTF/Roboto-BoldItalic.ttf"
  "NeoSans_Italic.otf=roboto/unhinted/RobotoTTF/Roboto-Italic.ttf"
  "NeoSans_Light.otf=roboto/unhinted/RobotoTTF/Roboto-Light.ttf"
  "NeoSans_LightItalic.otf=roboto/unhinted/RobotoTTF/Roboto-LightItalic.ttf"
  "NeoSans_Medium.otf=roboto/unhinted/RobotoTTF/Roboto-Medium.ttf"
  "NeoSans_MediumItalic.otf=roboto/unhinted/RobotoTTF/Roboto-MediumItalic.ttf"
  "Roboto-Regular.ttf=roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"
  "CascadiaMono.ttf=dejavu/DejaVuSansMono.ttf"
)

set(TONVALE_COMMON_FONTS)
foreach(entry IN LISTS tonvale_fonts)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  if(NOT EXISTS ${tonvale_font_root}/${file})
    message(FATAL_ERROR "Font ${tonvale_font_root}/${file} is missing: run scripts/install-deps.sh")
  endif()
  configure_file(${tonvale_font_root}/${file} ${TONVALE_PICTURE_DIR}/font/${name} COPYONLY)
  list(APPEND TONVALE_COMMON_FONTS ${TONVALE_PICTURE_DIR}/font/${name})
endforeach()
foreach(licence IN ITEMS OpenSans.copyright Roboto.copyright DejaVu.copyright Apache-2.0.txt)
  configure_file(${TONVALE_RESOURCES_DIR}/fonts/${licence} ${TONVALE_PICTURE_DIR}/font/licences/${licence} COPYONLY)
  list(APPEND TONVALE_COMMON_FONTS ${TONVALE_PICTURE_DIR}/font/licences/${licence})
endforeach()
