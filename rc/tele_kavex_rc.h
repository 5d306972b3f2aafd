#pragma once
struct tele_c_kavex_rc {};
struct tele_c_kavex_rc_channel {};
