#pragma once

// Child machines of the MDI mode that run the one-request device jobs: DSP
// parameters and tests, the CAN, MOST, UDS and A2B bus interfaces, and the
// device management jobs that move no file (reset, factory reset, local
// identifiers). Each table is the job state's child in MDIM.

#include "protocol/vnsm.h"

// DSP parameter read and write, DSP test (jobs 28 to 30).
extern const VnsmState vnp_mdi_dsp_param_read_states[];
extern const VnsmState vnp_mdi_dsp_param_write_states[];
extern const VnsmState vnp_mdi_dsp_test_states[];

// CAN (jobs 37 to 41).
extern const VnsmState vnp_mdi_can_open_states[];
extern const VnsmState vnp_mdi_can_frame_send_states[];
extern const VnsmState vnp_mdi_can_bitrate_states[];
extern const VnsmState vnp_mdi_can_close_states[];
extern const VnsmState vnp_mdi_can_set_param_states[];

// MOST (jobs 42 to 46).
extern const VnsmState vnp_mdi_most_open_states[];
extern const VnsmState vnp_mdi_most_msg_send_states[];
extern const VnsmState vnp_mdi_most_query_states[];
extern const VnsmState vnp_mdi_most_mode_states[];
extern const VnsmState vnp_mdi_most_close_states[];

// UDS (job 47).
extern const VnsmState vnp_mdi_uds_msg_send_states[];

// A2B (jobs 48 to 54).
extern const VnsmState vnp_mdi_a2b_open_states[];
extern const VnsmState vnp_mdi_a2b_msg_send_states[];
extern const VnsmState vnp_mdi_a2b_query_states[];
extern const VnsmState vnp_mdi_a2b_i2c_states[];
extern const VnsmState vnp_mdi_a2b_descriptor_states[];
extern const VnsmState vnp_mdi_a2b_set_param_states[];
extern const VnsmState vnp_mdi_a2b_close_states[];

// Device management (jobs 6, 7, 20 and 21).
extern const VnsmState vnp_mdi_reset_states[];
extern const VnsmState vnp_mdi_factory_reset_states[];
extern const VnsmState vnp_mdi_local_id_read_states[];
extern const VnsmState vnp_mdi_local_id_write_states[];

// File jobs (3 to 5): firmware flash, configuration upload and download.
extern const VnsmState vnp_mdi_flash_file_states[];
extern const VnsmState vnp_mdi_config_upload_states[];
extern const VnsmState vnp_mdi_config_download_states[];
// Flash read (11) into a file, flash check (12).
extern const VnsmState vnp_mdi_flash_read_states[];
extern const VnsmState vnp_mdi_flash_crc_states[];

// The device's file directory (15 to 18): change folder, list, remove a
// file, flash a file the device holds.
extern const VnsmState vnp_mdi_dir_change_states[];
extern const VnsmState vnp_mdi_dir_list_states[];
extern const VnsmState vnp_mdi_dir_rm_states[];
extern const VnsmState vnp_mdi_dir_flash_states[];

// Byte layout of the jobs that no client request creates (39, 44 and 45):
// their records use these bytes of the job's data.
//   MostQuery (44): four result bytes at 0 to 3.
//   MostMode (45): the set-mode flag at byte 0, the mode at byte 1 (the
//   device's mode after the reply).
//   CanBitrate (39): the one-value member (the value sent, then the rate the
//   device reports).
constexpr int VNP_MOST_QUERY_RESULT_SIZE = 4;
constexpr int VNP_MOST_MODE_SET_FLAG = 0;
constexpr int VNP_MOST_MODE_VALUE = 1;
