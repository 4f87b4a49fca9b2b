{"name": "Helmet A", "type": "adult", "format": 2, "regions": ["left", "right"],
 "location": {
  "B2": {"coil_num": 7, "mux": "1f", "2d_coord": [0.5, -1.5], "position": [0.01, -0.02, 0.3],
         "ex": [1, 0, 0], "ey": [0, 1, 0], "ez": [0, 0, -1], "polarity": -1, "region_index": 1, "hole_label": "B 2"},
  "A1": {"coil_num": 9, "mux": "0x1F", "polarity": 1, "region_index": 0},
  "x_dummy": {"coil_num": 3, "mux": "2"}}}
