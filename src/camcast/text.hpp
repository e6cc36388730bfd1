// Log texts of the streamer, byte for byte as the console operators know them.
#pragma once

namespace tavok::camcast::text {

inline constexpr const char ICE_REPLACED[] = "[CamCast] ICE 서버 목록 교체됨: ";
inline constexpr const char STARTED[] = "[CamCast] 시작됨 - offer 수신 대기 중";
inline constexpr const char STOPPED[] = "[CamCast] 종료됨";
inline constexpr const char NO_LOOP[] = "[CamCast] 루프가 아직 시작되지 않음, offer 무시";
inline constexpr const char BYE[] = "[CamCast] bye 신호 수신 - 연결 정리";
inline constexpr const char OFFER_RECEIVED[] = "[CamCast] Offer 수신 (";
inline constexpr const char OFFER_SUMMARY[] = "[CamCast]   -> 영상 관련 정보:";
inline constexpr const char CLOSE_PREVIOUS[] = "[CamCast] 이전 연결이 남아있어 먼저 정리함";
inline constexpr const char ANSWER_CREATED[] = "[CamCast] Answer(SDP) 생성 완료. 영상 관련 정보:";
inline constexpr const char ANSWER_PUBLISHED[] = "[CamCast] Answer 발행 완료 (";
inline constexpr const char OFFER_FAILED[] = "[CamCast] Offer 처리 실패: ";
inline constexpr const char STATE_CHANGED[] = "[CamCast] 연결 상태 변경: ";
inline constexpr const char ICE_STATE_CHANGED[] = "[CamCast] ICE 연결 상태 변경: ";
inline constexpr const char LOCAL_CANDIDATE[] = "[CamCast] (TAVOK 발견) ";
inline constexpr const char REMOTE_CANDIDATE[] = "[CamCast] (브라우저로부터 수신) ";
inline constexpr const char CANDIDATE_FAILED[] = "[CamCast] ICE candidate 처리 실패: ";
inline constexpr const char PROGRESS[] = "[CamCast] 영상 프레임 송출 중 (이 연결에서 누적 ";
inline constexpr const char PROGRESS_END[] = "프레임)";
inline constexpr const char FRAME_REFUSED[] =
    "[CamCast] 송출할 수 없는 프레임, 검은 화면으로 대체: ";
inline constexpr const char WORKER_ENDED[] =
    "[CamCast] 작업 스레드가 예외로 종료됨, stop() 후 start() 전까지 신호 처리 안 됨: ";
inline constexpr const char WORKER_GONE[] = "[CamCast] 작업 스레드가 종료됨, ";
inline constexpr const char WORKER_GONE_END[] = " 무시 (stop() 후 start() 필요)";
inline constexpr const char OFFER_OVERTAKEN[] =
    "[CamCast] 더 새로운 offer가 대기 중이라 이 offer는 건너뜀 (";
inline constexpr const char LIVE_INTERNALS_MISSING[] =
    "[CamCast] 설치된 aiortc의 내부가 달라 라이브 연결은 playout-delay와 자체 VP8 인코더 없이 "
    "aiortc 그대로 송출: ";

}  // namespace tavok::camcast::text
