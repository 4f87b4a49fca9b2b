#pragma once
// Numbers of the FIFF format: tag kinds, data types, block kinds and the values of enumerated
// fields, as every FIFF reader knows them.

#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

// Tag kinds.
constexpr fiff_int_t FIFF_FILE_ID = 100;
constexpr fiff_int_t FIFF_DIR_POINTER = 101;
constexpr fiff_int_t FIFF_DIR = 102;
constexpr fiff_int_t FIFF_BLOCK_ID = 103;
constexpr fiff_int_t FIFF_BLOCK_START = 104;
constexpr fiff_int_t FIFF_BLOCK_END = 105;
constexpr fiff_int_t FIFF_FREE_LIST = 106;
constexpr fiff_int_t FIFF_NOP = 108;
constexpr fiff_int_t FIFF_PARENT_BLOCK_ID = 110;
constexpr fiff_int_t FIFF_NCHAN = 200;
constexpr fiff_int_t FIFF_SFREQ = 201;
constexpr fiff_int_t FIFF_DATA_PACK = 202;
constexpr fiff_int_t FIFF_CH_INFO = 203;
constexpr fiff_int_t FIFF_MEAS_DATE = 204;
constexpr fiff_int_t FIFF_DESCRIPTION = 206;
constexpr fiff_int_t FIFF_FIRST_SAMPLE = 208;
constexpr fiff_int_t FIFF_EXPERIMENTER = 212;
constexpr fiff_int_t FIFF_DIG_POINT = 213;
constexpr fiff_int_t FIFF_LOWPASS = 219;
constexpr fiff_int_t FIFF_BAD_CHS = 220;
constexpr fiff_int_t FIFF_COORD_TRANS = 222;
constexpr fiff_int_t FIFF_HIGHPASS = 223;
constexpr fiff_int_t FIFF_LINE_FREQ = 235;
// Members of a channel record in a FIFFB_CH_INFO block (which carries names of any length).
constexpr fiff_int_t FIFF_CH_SCAN_NO = 250;
constexpr fiff_int_t FIFF_CH_LOGICAL_NO = 251;
constexpr fiff_int_t FIFF_CH_KIND = 252;
constexpr fiff_int_t FIFF_CH_RANGE = 253;
constexpr fiff_int_t FIFF_CH_CAL = 254;
constexpr fiff_int_t FIFF_CH_LOC = 255;
constexpr fiff_int_t FIFF_CH_UNIT = 256;
constexpr fiff_int_t FIFF_CH_UNIT_MUL = 257;
constexpr fiff_int_t FIFF_CH_DACQ_NAME = 258;
constexpr fiff_int_t FIFF_CH_COIL_TYPE = 350;
constexpr fiff_int_t FIFF_CH_COORD_FRAME = 351;
constexpr fiff_int_t FIFF_GANTRY_ANGLE = 282;
constexpr fiff_int_t FIFF_DATA_BUFFER = 300;
constexpr fiff_int_t FIFF_DATA_SKIP = 301;
constexpr fiff_int_t FIFF_DATA_SKIP_SAMP = 303;
constexpr fiff_int_t FIFF_PROJ_ID = 500;
constexpr fiff_int_t FIFF_PROJ_NAME = 501;
constexpr fiff_int_t FIFF_MNE_COORD_FRAME = 3506;
constexpr fiff_int_t FIFF_MNE_CH_NAME_LIST = 3507;

// Data types of tags.
constexpr fiff_int_t FIFFT_VOID = 0;
constexpr fiff_int_t FIFFT_BYTE = 1;
constexpr fiff_int_t FIFFT_SHORT = 2;
constexpr fiff_int_t FIFFT_INT = 3;
constexpr fiff_int_t FIFFT_FLOAT = 4;
constexpr fiff_int_t FIFFT_DOUBLE = 5;
constexpr fiff_int_t FIFFT_JULIAN = 6;
constexpr fiff_int_t FIFFT_USHORT = 7;
constexpr fiff_int_t FIFFT_UINT = 8;
constexpr fiff_int_t FIFFT_STRING = 10;
constexpr fiff_int_t FIFFT_DAU_PACK16 = 16;
constexpr fiff_int_t FIFFT_COMPLEX_FLOAT = 20;
constexpr fiff_int_t FIFFT_COMPLEX_DOUBLE = 21;
constexpr fiff_int_t FIFFT_CH_INFO_STRUCT = 30;
constexpr fiff_int_t FIFFT_ID_STRUCT = 31;
constexpr fiff_int_t FIFFT_DIR_ENTRY_STRUCT = 32;
constexpr fiff_int_t FIFFT_DIG_POINT_STRUCT = 33;
constexpr fiff_int_t FIFFT_COORD_TRANS_STRUCT = 35;
// The high 16 bits of a type mark matrices (unused by raw files we write).
constexpr uint32_t FIFFT_MATRIX_MASK = 0xffff0000u;

// File format version written into the file id: major 1, minor 4.
constexpr fiff_int_t FIFFC_VERSION = (1 << 16) | 4;

// The "next" field of a tag header.
constexpr fiff_int_t FIFFV_NEXT_SEQ = 0;
constexpr fiff_int_t FIFFV_NEXT_NONE = -1;

// Block kinds.
constexpr fiff_int_t FIFFB_MEAS = 100;
constexpr fiff_int_t FIFFB_MEAS_INFO = 101;
constexpr fiff_int_t FIFFB_RAW_DATA = 102;
constexpr fiff_int_t FIFFB_ISOTRAK = 107;
constexpr fiff_int_t FIFFB_HPI_RESULT = 109;
constexpr fiff_int_t FIFFB_CONTINUOUS_DATA = 112;
constexpr fiff_int_t FIFFB_CH_INFO = 113;
constexpr fiff_int_t FIFFB_IAS_RAW_DATA = 119;
constexpr fiff_int_t FIFFB_MNE_BAD_CHANNELS = 359;

// Channel kinds.
constexpr fiff_int_t FIFFV_MEG_CH = 1;
constexpr fiff_int_t FIFFV_REF_MEG_CH = 301;
constexpr fiff_int_t FIFFV_EEG_CH = 2;
constexpr fiff_int_t FIFFV_STIM_CH = 3;
constexpr fiff_int_t FIFFV_MISC_CH = 502;

// Units (SI base units; the multiplier is a power of ten).
constexpr fiff_int_t FIFF_UNIT_NONE = -1;
constexpr fiff_int_t FIFF_UNIT_V = 107;
constexpr fiff_int_t FIFF_UNIT_T = 112;
constexpr fiff_int_t FIFF_UNITM_NONE = 0;

// Coil types.
constexpr fiff_int_t FIFFV_COIL_NONE = 0;

// Coordinate frames.
constexpr fiff_int_t FIFFV_COORD_UNKNOWN = 0;
constexpr fiff_int_t FIFFV_COORD_DEVICE = 1;
constexpr fiff_int_t FIFFV_COORD_ISOTRAK = 3;
constexpr fiff_int_t FIFFV_COORD_HEAD = 4;

// Digitizer point kinds and the idents of the cardinal points.
constexpr fiff_int_t FIFFV_POINT_CARDINAL = 1;
constexpr fiff_int_t FIFFV_POINT_HPI = 2;
constexpr fiff_int_t FIFFV_POINT_EEG = 3;
constexpr fiff_int_t FIFFV_POINT_EXTRA = 4;
constexpr fiff_int_t FIFFV_POINT_LPA = 1;
constexpr fiff_int_t FIFFV_POINT_NASION = 2;
constexpr fiff_int_t FIFFV_POINT_RPA = 3;

// Fixed sizes of the structures on disk, bytes.
constexpr fiff_int_t FIFFC_CH_NAME_LEN = 16;  // the name field of a channel record, NUL included
constexpr fiff_int_t FIFFC_CH_INFO_STRUCT_SIZE = 96;
constexpr fiff_int_t FIFFC_ID_STRUCT_SIZE = 20;
constexpr fiff_int_t FIFFC_DIG_POINT_STRUCT_SIZE = 20;
constexpr fiff_int_t FIFFC_COORD_TRANS_STRUCT_SIZE = 104;
constexpr fiff_int_t FIFFC_TAG_HEADER_SIZE = 16;
constexpr fiff_int_t FIFFC_DIR_ENTRY_SIZE = 16;  // kind, type, size, position of one tag
// A file starts with its id tag and then the directory pointer tag, whose value is the offset of
// the FIFF_DIR tag, or -1 when there is none.
constexpr fiff_int_t FIFFC_DIR_POINTER_POS = FIFFC_TAG_HEADER_SIZE + FIFFC_ID_STRUCT_SIZE;

}  // namespace FIFFLIB
