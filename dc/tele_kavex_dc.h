#pragma once
struct tele_c_kavex_dc {};
