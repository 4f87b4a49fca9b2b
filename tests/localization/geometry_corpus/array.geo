{"name": "H", "regions": ["r"], "location": [{"coil_num": 2, "mux": "a", "polarity": 1, "region_index": 0},
 {"coil_num": 1, "mux": "ffffffffff", "position": [1e308, -0.0, 3], "polarity": -2147483648}]}
