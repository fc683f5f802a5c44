# The program's pictures, drawn in SVG (svg/) and rendered to PNG by the build
# with a small tool of ours, so that no picture is kept twice in the sources.
# Included by src/widgets/CMakeLists.txt, whose library holds the compiled
# resources. Sets:
#   TONVALE_PICTURE_DIR       root of the built resources: images/, font/, qss/ below it
#   TONVALE_PRODUCT_PICTURES  the product pictures named by the product catalogue
#   TONVALE_COMMON_PICTURES   the pictures and animations of the common resources
#   TONVALE_DSP_PICTURES      the pictures of the DSP screens' resources
#   TONVALE_COMMON_FONTS      the fonts of the common resources (fonts.cmake)

find_package(Qt6 REQUIRED COMPONENTS Gui Svg)

set(TONVALE_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TONVALE_PICTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/pictures)
file(MAKE_DIRECTORY ${TONVALE_PICTURE_DIR}/svg ${TONVALE_PICTURE_DIR}/images)

add_executable(tv_svg_to_png ${TONVALE_RESOURCES_DIR}/svg_to_png.cpp)
target_link_libraries(tv_svg_to_png PRIVATE Qt6::Gui Qt6::Svg)
tonvale_build_tool(tv_svg_to_png)

# Renders `svg` to images/<name> and appends the PNG to the list `out`.
function(tonvale_render_picture out svg name)
  set(png ${TONVALE_PICTURE_DIR}/images/${name})
  add_custom_command(OUTPUT ${png}
    COMMAND tv_svg_to_png ${svg} ${png}
    DEPENDS tv_svg_to_png ${svg}
    COMMENT "Rendering picture ${name}"
    VERBATIM)
  set(${out} ${${out}} ${png} PARENT_SCOPE)
endfunction()

# A DSP processor box: MODEL in large letters, an optional VARIANT badge, the
# BUS text, and RCA (0, 4 or 8) outputs beside the optical ports.
function(tonvale_processor_picture out name)
  cmake_parse_arguments(P "" "MODEL;VARIANT;BUS;RCA" "" ${ARGN})
  set(MODEL ${P_MODEL})
  set(VARIANT ${P_VARIANT})
  set(BUS ${P_BUS})
  if(P_VARIANT)
    set(VARIANT_DISPLAY inline)
    set(BUS_X 158)
  else()
    set(VARIANT_DISPLAY none)
    set(BUS_X 54)
  endif()
  set(RCA_A_DISPLAY none)
  set(RCA_B_DISPLAY none)
  if(P_RCA GREATER_EQUAL 4)
    set(RCA_A_DISPLAY inline)
  endif()
  if(P_RCA GREATER_EQUAL 8)
    set(RCA_B_DISPLAY inline)
  endif()
  set(svg ${TONVALE_PICTURE_DIR}/svg/${name}.svg)
  configure_file(${TONVALE_RESOURCES_DIR}/svg/processor.svg.in ${svg} @ONLY)
  tonvale_render_picture(${out} ${svg} ${name})
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# A DSP amplifier with a heat sink: BRAND, MODEL and BUS on its front.
function(tonvale_amplifier_picture out name)
  cmake_parse_arguments(P "" "BRAND;MODEL;BUS" "" ${ARGN})
  set(BRAND ${P_BRAND})
  set(MODEL ${P_MODEL})
  set(BUS ${P_BUS})
  set(svg ${TONVALE_PICTURE_DIR}/svg/${name}.svg)
  configure_file(${TONVALE_RESOURCES_DIR}/svg/amplifier.svg.in ${svg} @ONLY)
  tonvale_render_picture(${out} ${svg} ${name})
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

set(TONVALE_PRODUCT_PICTURES)
tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nq.png MODEL NQ BUS "DSP Processor" RCA 8)
tonvale_processor_picture(TONVALE_PRODUCT_PICTURES product1.png MODEL DSP BUS "Audio Processor" RCA 4)
foreach(bus IN ITEMS most25 most150.ophy most150.cphy a2b.ford)
  if(bus STREQUAL "most25")
    set(text "MOST25")
  elseif(bus STREQUAL "most150.ophy")
    set(text "MOST150 oPHY")
  elseif(bus STREQUAL "most150.cphy")
    set(text "MOST150 cPHY")
  else()
    set(text "A2B Ford")
  endif()
  tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm2.${bus}.pro.png
    MODEL NQ-M2 VARIANT PRO BUS "${text}" RCA 8)
  tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm2.${bus}.standard.png
    MODEL NQ-M2 VARIANT STANDARD BUS "${text}" RCA 4)
  # There is no entry model on MOST25.
  if(NOT bus STREQUAL "most25")
    tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm2.${bus}.entry.png
      MODEL NQ-M2 VARIANT ENTRY BUS "${text}" RCA 0)
  endif()
endforeach()
# The NQ-M3 and the R3 show their own model, not the NQ-M2's or the R2's.
tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm3.most25.png MODEL NQ-M3 BUS "MOST25" RCA 8)
tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm3.most150.cphy.png MODEL NQ-M3 BUS "MOST150 cPHY" RCA 8)
tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm3.avb.gm.png MODEL NQ-M3 BUS "AVB GM" RCA 8)
tonvale_processor_picture(TONVALE_PRODUCT_PICTURES nqm3.a2b.ford.png MODEL NQ-M3 BUS "A2B Ford" RCA 8)
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES selvane_amp.png BRAND SELVANE MODEL AMP BUS "DSP Amplifier")
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES r2.most25.png BRAND TONVALE MODEL R2 BUS "MOST25")
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES r2.most150.png BRAND TONVALE MODEL R2 BUS "MOST150")
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES r2.a2b.ford.png BRAND TONVALE MODEL R2 BUS "A2B Ford")
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES r3.a2b.ford.png BRAND TONVALE MODEL R3 BUS "A2B Ford")
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES r3.avb.bmw.png BRAND TONVALE MODEL R3 BUS "AVB BMW")
tonvale_amplifier_picture(TONVALE_PRODUCT_PICTURES r3.avb.gm.png BRAND TONVALE MODEL R3 BUS "AVB GM")

set(TONVALE_COMMON_PICTURES)
tonvale_render_picture(TONVALE_COMMON_PICTURES ${TONVALE_RESOURCES_DIR}/svg/tonvale_logo.svg tonvale_logo.png)

include(${TONVALE_RESOURCES_DIR}/common_pictures.cmake)
include(${TONVALE_RESOURCES_DIR}/fonts.cmake)
