# The widget pictures, icons, busy animations and brand pictures of the common
# resources, and the pictures of the DSP screens' resources. Included by
# pictures.cmake. Appends to:
#   TONVALE_COMMON_PICTURES  pictures of the common resources (":/images/...")
#   TONVALE_DSP_PICTURES     pictures of the DSP screens' resources

# Renders the SVG template `template` (in svg/) with the given KEY VALUE pairs
# substituted for @KEY@ as images/<name>.
function(tonvale_template_picture out template name)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args key value)
    set(${key} "${value}")
  endwhile()
  set(svg ${TONVALE_PICTURE_DIR}/svg/${name}.svg)
  configure_file(${TONVALE_RESOURCES_DIR}/svg/${template} ${svg} @ONLY)
  tonvale_render_picture(${out} ${svg} ${name})
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# Colours of a control in its four states: face top and bottom, border, and
# the shine line at the top edge.
set(tonvale_state_normal TOP "#5e5e5e" BOTTOM "#2c2c2c" BORDER "#111111" SHINE "#8c8c8c")
set(tonvale_state_hover TOP "#6e6e6e" BOTTOM "#3a3a3a" BORDER "#DD3131" SHINE "#a0a0a0")
set(tonvale_state_pressed TOP "#D12323" BOTTOM "#780800" BORDER "#3c0400" SHINE "#e45d5d")
set(tonvale_state_disabled TOP "#3e3e3e" BOTTOM "#343434" BORDER "#262626" SHINE "#4a4a4a")

# A button face of W x H. SHAPE is full, left (square right edge with a
# divider) or right (square left edge).
function(tonvale_button_picture out name W H SHAPE STATE)
  math(EXPR RH "${H} - 1")
  math(EXPR DH "${H} - 8")
  if(SHAPE STREQUAL "left")
    set(X 0.5)
    math(EXPR RW "${W} + 8")
    set(SX 4)
    math(EXPR SW "${W} - 4")
    math(EXPR DX "${W} - 1")
    set(DIVIDER inline)
  elseif(SHAPE STREQUAL "right")
    set(X -8)
    math(EXPR RW "${W} + 7")
    set(SX 0)
    math(EXPR SW "${W} - 4")
    set(DX 0)
    set(DIVIDER none)
  else()
    set(X 0.5)
    math(EXPR RW "${W} - 1")
    set(SX 4)
    math(EXPR SW "${W} - 8")
    set(DX 0)
    set(DIVIDER none)
  endif()
  tonvale_template_picture(${out} button.svg.in ${name}
    W ${W} H ${H} X ${X} RW ${RW} RH ${RH} SX ${SX} SW ${SW} DX ${DX} DH ${DH} DIVIDER ${DIVIDER}
    ${tonvale_state_${STATE}})
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# The four state pictures of one button: <stem>.png, <stem>_disabled.png,
# <stem>_hover_tonvale.png and <stem>_pressed_tonvale.png.
function(tonvale_button_states out stem W H SHAPE)
  tonvale_button_picture(${out} ${stem}.png ${W} ${H} ${SHAPE} normal)
  tonvale_button_picture(${out} ${stem}_disabled.png ${W} ${H} ${SHAPE} disabled)
  tonvale_button_picture(${out} ${stem}_hover_tonvale.png ${W} ${H} ${SHAPE} hover)
  tonvale_button_picture(${out} ${stem}_pressed_tonvale.png ${W} ${H} ${SHAPE} pressed)
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# An icon: the glyph svg/icons/<glyph>.svg.part drawn in COLOUR (MARK for the
# glyph's second colour) at SIZE x SIZE.
function(tonvale_icon out name glyph SIZE COLOUR)
  set(C ${COLOUR})
  if(ARGC GREATER 5)
    set(M ${ARGV5})
  else()
    set(M ${COLOUR})
  endif()
  file(READ ${TONVALE_RESOURCES_DIR}/svg/icons/${glyph}.svg.part glyph_text)
  string(CONFIGURE "${glyph_text}" GLYPH @ONLY)
  tonvale_template_picture(${out} icon.svg.in ${name} S ${SIZE} GLYPH "${GLYPH}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${TONVALE_RESOURCES_DIR}/svg/icons/${glyph}.svg.part)
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# A busy animation made by our own GIF writer (make_loader.cpp).
function(tonvale_loader out name SIZE ARC RING BACKGROUND)
  set(gif ${TONVALE_PICTURE_DIR}/images/${name})
  add_custom_command(OUTPUT ${gif}
    COMMAND tv_make_loader ${gif} ${SIZE} ${ARC} ${RING} ${BACKGROUND}
    DEPENDS tv_make_loader
    COMMENT "Making animation ${name}"
    VERBATIM)
  set(${out} ${${out}} ${gif} PARENT_SCOPE)
endfunction()

add_executable(tv_make_loader ${TONVALE_RESOURCES_DIR}/make_loader.cpp)
target_link_libraries(tv_make_loader PRIVATE Qt6::Gui)
tonvale_build_tool(tv_make_loader)

set(light "#e8e8e8")
set(black "#1e1e1e")
set(disabled "#707070")
set(amber "#f5b400")
set(red "#D12323")

# Push buttons and the halves of split buttons.
tonvale_button_states(TONVALE_COMMON_PICTURES button_small 78 32 full)
tonvale_button_states(TONVALE_COMMON_PICTURES button_small_wide 165 36 full)
tonvale_button_states(TONVALE_COMMON_PICTURES toolbuttonleft_small_wide 141 36 left)
tonvale_button_states(TONVALE_COMMON_PICTURES toolbuttonright_small_wide 24 36 right)

# Round close buttons: the cancel button and the time-alignment pop-up's exit.
tonvale_template_picture(TONVALE_COMMON_PICTURES cancel.svg.in cancel.png
  S 20 TOP "#5e5e5e" BOTTOM "#2c2c2c" BORDER "#111111" CROSS "#d4d4d4")
tonvale_template_picture(TONVALE_COMMON_PICTURES cancel.svg.in cancel_disabled.png
  S 20 TOP "#3e3e3e" BOTTOM "#343434" BORDER "#262626" CROSS "#707070")
tonvale_template_picture(TONVALE_COMMON_PICTURES cancel.svg.in cancel_hover.png
  S 20 TOP "#6e6e6e" BOTTOM "#3a3a3a" BORDER "#DD3131" CROSS "#ffffff")
tonvale_template_picture(TONVALE_COMMON_PICTURES cancel.svg.in cancel_pressed.png
  S 20 TOP "#D12323" BOTTOM "#780800" BORDER "#3c0400" CROSS "#ffffff")
tonvale_template_picture(TONVALE_COMMON_PICTURES cancel.svg.in button_exit.png
  S 16 TOP "#e45d5d" BOTTOM "#D12323" BORDER "#5a0500" CROSS "#ffffff")
tonvale_template_picture(TONVALE_COMMON_PICTURES cancel.svg.in button_exit_pressed.png
  S 16 TOP "#D12323" BOTTOM "#780800" BORDER "#3c0400" CROSS "#d4d4d4")

# Check box indicators and status lamps.
tonvale_template_picture(TONVALE_COMMON_PICTURES checkbox.svg.in checkbox.png
  TOP "#000000" BOTTOM "#555555" BORDER "#D12323" TICK "#ffffff" CHECK none)
tonvale_template_picture(TONVALE_COMMON_PICTURES checkbox.svg.in checkbox_off_hover_tonvale.png
  TOP "#1a1a1a" BOTTOM "#6a6a6a" BORDER "#ef5a5a" TICK "#ffffff" CHECK none)
tonvale_template_picture(TONVALE_COMMON_PICTURES checkbox.svg.in checkbox_pressed_tonvale.png
  TOP "#D12323" BOTTOM "#780800" BORDER "#D12323" TICK "#ffffff" CHECK inline)
tonvale_template_picture(TONVALE_COMMON_PICTURES checkbox.svg.in checkbox_pressed_hover_tonvale.png
  TOP "#e45d5d" BOTTOM "#9a1010" BORDER "#ef5a5a" TICK "#ffffff" CHECK inline)
tonvale_template_picture(TONVALE_COMMON_PICTURES checkbox.svg.in checkbox_disabled.png
  TOP "#444444" BOTTOM "#333333" BORDER "#555555" TICK "#707070" CHECK none)
tonvale_template_picture(TONVALE_COMMON_PICTURES indicator.svg.in indicator_off.png
  LIGHT "#5a5a5a" DARK "#1e1e1e")
tonvale_template_picture(TONVALE_COMMON_PICTURES indicator.svg.in indicator_on.png
  LIGHT "#ff8a80" DARK "#D12323")

# Arrows: the combo box's drop-down (15 x 32) and the spin boxes' steps (16 x 28).
foreach(state IN ITEMS tonvale hover_tonvale pressed_tonvale disabled)
  if(state STREQUAL "tonvale")
    set(colour "#d4d4d4")
  elseif(state STREQUAL "hover_tonvale")
    set(colour "#ffffff")
  elseif(state STREQUAL "pressed_tonvale")
    set(colour "#D12323")
  else()
    set(colour "#5a5a5a")
  endif()
  tonvale_template_picture(TONVALE_COMMON_PICTURES arrow.svg.in combobox_down_${state}.png
    W 15 H 32 PATH "M3 13.5 L12 13.5 L7.5 19 Z" COLOUR ${colour})
  tonvale_template_picture(TONVALE_COMMON_PICTURES arrow.svg.in select_up_${state}.png
    W 16 H 28 PATH "M3.5 17 L12.5 17 L8 11 Z" COLOUR ${colour})
  tonvale_template_picture(TONVALE_COMMON_PICTURES arrow.svg.in select_down_${state}.png
    W 16 H 28 PATH "M3.5 11 L12.5 11 L8 17 Z" COLOUR ${colour})
endforeach()

# Slider handles.
tonvale_template_picture(TONVALE_COMMON_PICTURES slider_handle.svg.in slider_handle_tonvale.png
  TOP "#f4f4f4" BOTTOM "#b0b0b0" RING "#D12323")
tonvale_template_picture(TONVALE_COMMON_PICTURES slider_handle.svg.in slider_handle_hover_tonvale.png
  TOP "#ffffff" BOTTOM "#cccccc" RING "#ef5a5a")
tonvale_template_picture(TONVALE_COMMON_PICTURES slider_handle.svg.in slider_handle_pressed_tonvale.png
  TOP "#ffd6d6" BOTTOM "#e45d5d" RING "#780800")
tonvale_template_picture(TONVALE_COMMON_PICTURES slider_handle.svg.in slider_handle_disabled.png
  TOP "#8a8a8a" BOTTOM "#5e5e5e" RING "#444444")

# Background tiles.
foreach(tile IN ITEMS background texturedbg underlay)
  tonvale_render_picture(TONVALE_COMMON_PICTURES ${TONVALE_RESOURCES_DIR}/svg/${tile}.svg ${tile}.png)
endforeach()

# Icons.
tonvale_icon(TONVALE_COMMON_PICTURES icon_arrow_down_12x12.png arrow_down 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_arrow_down_black_12x12.png arrow_down 12 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_cmd_12x12.png cmd 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_cmd_16x16.png cmd 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_cmd_16x16_disabled.png cmd 16 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_copy_12x12.png copy 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_copy_16x16.png copy 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_copy_disabled_12x12.png copy 12 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_copy_disabled_16x16.png copy 16 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_delete_12x12.png delete 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_delete_16x16.png delete 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_delete_disabled_12x12.png delete 12 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_delete_disabled_16x16.png delete 16 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_extlink_12x12.png extlink 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_factory_reset_32x32.png factory_reset 32 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_fullscreen_12x12.png fullscreen 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_fullscreen_16x16.png fullscreen 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_fullscreen_16x16_disabled.png fullscreen 16 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_info_16x16.png info 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_info_black_12x12.png info 12 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_new_12x12.png new 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_new_black_12x12.png new 12 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_open_12x12.png open 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_open_black_12x12.png open 12 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_reset_16x16.png reset 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_reset_disabled_16x16.png reset 16 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_save_12x12.png save 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_save_black_12x12.png save 12 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_spkr_14x14.png spkr 14 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_spkr_16x16.png spkr 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_spkr_black_16x16.png spkr 16 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_spkr_mute_16x16.png spkr_mute 16 ${light} ${red})
tonvale_icon(TONVALE_COMMON_PICTURES icon_update_16x16.png update 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_update_16x16_42a5f5.png update 16 "#42a5f5")
tonvale_icon(TONVALE_COMMON_PICTURES icon_update_32x32.png update 32 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_update_black_12x12.png update 12 ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_usb_12x12.png usb 12 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_usb_16x16.png usb 16 ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_usb_16x16_disabled.png usb 16 ${disabled})
tonvale_icon(TONVALE_COMMON_PICTURES icon_warning_16x16.png warning 16 ${amber} ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_warning_64x64.png warning 64 ${amber} ${black})
tonvale_icon(TONVALE_COMMON_PICTURES icon_warning_black_32x32.png warning 32 ${black} ${light})
tonvale_icon(TONVALE_COMMON_PICTURES icon_warning_black_64x64.png warning 64 ${black} ${light})

# Busy animations: light on the grey top bar, dark red on a light field, and
# the red brand pair.
tonvale_loader(TONVALE_COMMON_PICTURES loader.gif 25 "#f2f2f2" "#6e6e6e" transparent)
tonvale_loader(TONVALE_COMMON_PICTURES loader_16x16_background_efefef.gif 16 "#D12323" "#cfcfcf" "#efefef")
tonvale_loader(TONVALE_COMMON_PICTURES loader_brivo.gif 25 "#D12323" "#4a4a4a" transparent)
tonvale_loader(TONVALE_COMMON_PICTURES loader_16x16_brivo.gif 16 "#D12323" "#4a4a4a" transparent)

# Brand pictures beside the logo.
tonvale_render_picture(TONVALE_COMMON_PICTURES ${TONVALE_RESOURCES_DIR}/svg/tonvale_icon.svg tonvale_icon.png)
tonvale_render_picture(TONVALE_COMMON_PICTURES ${TONVALE_RESOURCES_DIR}/svg/tonvale_icon_splash.svg tonvale_icon_splash.png)

# The DSP screens' pictures: the cabin, the speakers of its labels, the time
# alignment help pictures, the maker's logo and the About action's icon.
set(TONVALE_DSP_PICTURES)
tonvale_render_picture(TONVALE_DSP_PICTURES ${TONVALE_RESOURCES_DIR}/svg/car_cabin.svg car_cabin_only_shadowed_small.png)
tonvale_template_picture(TONVALE_DSP_PICTURES speaker.svg.in spkr.png
  CONE_EDGE "#3a3a3a" CONE_MID "#8a8a8a" OUTLINE "#1a1a1a" CAP "#2a2a2a")
tonvale_template_picture(TONVALE_DSP_PICTURES speaker.svg.in spkr_highlight.png
  CONE_EDGE "#780800" CONE_MID "#e45d5d" OUTLINE "#3c0400" CAP "#5a0500")
tonvale_template_picture(TONVALE_DSP_PICTURES speaker.svg.in spkr_anc.png
  CONE_EDGE "#0d3d5c" CONE_MID "#42a5f5" OUTLINE "#06263a" CAP "#0a3350")
tonvale_icon(TONVALE_DSP_PICTURES spkr_mute.png spkr_mute 16 "#9a9a9a" ${red})
tonvale_render_picture(TONVALE_DSP_PICTURES ${TONVALE_RESOURCES_DIR}/svg/audio_waves.svg audio_waves_right_bottom_margin.png)
tonvale_render_picture(TONVALE_DSP_PICTURES ${TONVALE_RESOURCES_DIR}/svg/measure_tape.svg measure_tape_right_bottom_margin.png)
tonvale_render_picture(TONVALE_DSP_PICTURES ${TONVALE_RESOURCES_DIR}/svg/corvenel_logo.svg corvenel_logo.png)
tonvale_icon(TONVALE_DSP_PICTURES icon_info_12x12.png info 12 ${light})
