#pragma once
struct tele_c_kavex_ac {};
struct tele_c_kavex_ac_channel {};
